#include "tools/relay/http_connection.h"

#include "tools/relay/relay_log.h"

#include <QSslSocket>
#include <QTcpSocket>
#include <algorithm>
#include <chrono>
#include <sys/socket.h>

namespace zib::relay {

namespace {

using namespace std::chrono_literals;

// Limits of one request: the head (request line and headers), the body, and
// the time a client gets to send both.
constexpr qsizetype kMaxHeadBytes = 16 * 1024;
constexpr qsizetype kMaxBodyBytes = 64 * 1024;
constexpr auto kRequestTimeout = 30s;
// How long a connection stays open for the client to read a response.
constexpr auto kLingerTimeout = 5s;
constexpr QByteArrayView kHeadEnd = "\r\n\r\n";

const QString kSource = QStringLiteral("Relay");

std::optional<qsizetype> parseContentLength(const QByteArray& text) {
    if (text.isEmpty()) {
        return 0;
    }
    bool ok = false;
    const qlonglong value = text.toLongLong(&ok);
    if (!ok || value < 0 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return static_cast<qsizetype>(value);
}

} // namespace

HttpConnection::HttpConnection(QTcpSocket* socket, QObject* parent)
    : QObject(parent)
    , _socket(socket)
    , _peer(socket->peerAddress().toString() + QLatin1Char(':') + QString::number(socket->peerPort()))
    , _peerAddress(socket->peerAddress()) {
    _socket->setParent(this);
    connect(_socket, &QTcpSocket::readyRead, this, &HttpConnection::onReadyRead);
    connect(_socket, &QTcpSocket::disconnected, this, &HttpConnection::onDisconnected);
    _requestTimer.setSingleShot(true);
    connect(&_requestTimer, &QTimer::timeout, this, [this] {
        relayLog(QStringLiteral("HTTP request from %1 not complete in time: closing").arg(_peer), kSource);
        _stage = Stage::Responded;
        _socket->abort();
        deleteLater();
    });
    _requestTimer.start(kRequestTimeout);
    if (_socket->bytesAvailable() > 0) {
        QMetaObject::invokeMethod(this, &HttpConnection::onReadyRead, Qt::QueuedConnection);
    }
}

HttpConnection::~HttpConnection() = default;

bool HttpConnection::isOpen() const {
    return _socket && _stage != Stage::Responded && _socket->state() == QAbstractSocket::ConnectedState;
}

void HttpConnection::respond(int status, const nlohmann::json& body, const HttpHeaders& extraHeaders) {
    if (!_socket || _stage == Stage::Responded) {
        return;
    }
    _stage = Stage::Responded;
    _requestTimer.stop();
    _socket->write(formatHttpResponse(status, QByteArray::fromStdString(body.dump()), extraHeaders));
    _socket->flush(); // out now, even when the relay stops right after
    if (qobject_cast<QSslSocket*>(_socket)) {
        _socket->disconnectFromHost(); // after the response is written
        return;
    }
    // Closing while the client still sends (a body refused early) would reset
    // the connection and lose the response: end only the sending side once the
    // response is out, keep dropping what arrives, and close when the client
    // does or the linger time is over.
    const auto endSendingWhenWritten = [this] {
        if (_socket->bytesToWrite() == 0) {
            ::shutdown(static_cast<int>(_socket->socketDescriptor()), SHUT_WR);
        }
    };
    connect(_socket, &QTcpSocket::bytesWritten, this, endSendingWhenWritten);
    endSendingWhenWritten();
    QTimer::singleShot(kLingerTimeout, this, [this] {
        if (_socket) {
            _socket->abort();
        }
        deleteLater();
    });
}

void HttpConnection::respondError(int status, const QString& code, const QString& message,
                                  const HttpHeaders& extraHeaders) {
    respond(status, {{"error", {{"code", code.toStdString()}, {"message", message.toStdString()}}}},
            extraHeaders);
}

QTcpSocket* HttpConnection::releaseSocket() {
    QTcpSocket* socket = _socket;
    _socket = nullptr;
    _requestTimer.stop();
    socket->disconnect(this);
    socket->setParent(nullptr);
    deleteLater();
    return socket;
}

void HttpConnection::onReadyRead() {
    if (!_socket) {
        return;
    }
    switch (_stage) {
    case Stage::ReadingHead:
        readHead();
        break;
    case Stage::ReadingBody:
        readBody();
        break;
    case Stage::Handled:
    case Stage::Responded:
        // One request per connection: anything more is dropped, so a client
        // that keeps sending cannot grow the buffer while a host waits.
        _socket->skip(_socket->bytesAvailable());
        break;
    }
}

void HttpConnection::readHead() {
    const QByteArray buffered = _socket->peek(kMaxHeadBytes + kHeadEnd.size());
    const qsizetype end = buffered.indexOf(kHeadEnd);
    if (end < 0) {
        if (buffered.size() > kMaxHeadBytes) {
            relayLog(QStringLiteral("HTTP request head from %1 is too large").arg(_peer), kSource);
            respondError(431, QStringLiteral("request_too_large"),
                         QStringLiteral("Request head is too large"));
        }
        return;
    }
    auto request = parseHttpHead(QByteArrayView(buffered).first(end));
    if (!request) {
        relayLog(QStringLiteral("Malformed HTTP request from %1").arg(_peer), kSource);
        respondError(400, QStringLiteral("bad_request"), QStringLiteral("Malformed HTTP request"));
        return;
    }
    _request = std::move(*request);
    if (_request.isWebSocketUpgrade()) {
        finishReading(); // the head stays in the socket for the WebSocket handshake
        return;
    }
    _socket->skip(end + kHeadEnd.size());
    if (!_request.header("transfer-encoding").isEmpty()) {
        respondError(411, QStringLiteral("length_required"),
                     QStringLiteral("Send the body with a Content-Length"));
        return;
    }
    const auto length = parseContentLength(_request.header("content-length"));
    if (!length) {
        respondError(400, QStringLiteral("bad_request"), QStringLiteral("Invalid Content-Length"));
        return;
    }
    if (*length > kMaxBodyBytes) {
        relayLog(QStringLiteral("HTTP request body from %1 is too large").arg(_peer), kSource);
        respondError(413, QStringLiteral("request_too_large"), QStringLiteral("Request body is too large"));
        return;
    }
    if (*length > 0 && _request.header("expect").compare("100-continue", Qt::CaseInsensitive) == 0) {
        _socket->write("HTTP/1.1 100 Continue\r\n\r\n"); // curl waits for it before a larger body
    }
    _bodyLength = *length;
    _stage = Stage::ReadingBody;
    readBody();
}

void HttpConnection::readBody() {
    _request.body += _socket->read(_bodyLength - _request.body.size());
    if (_request.body.size() == _bodyLength) {
        finishReading();
    }
}

void HttpConnection::finishReading() {
    _stage = Stage::Handled;
    _requestTimer.stop();
    emit requestReceived(this, _request);
}

void HttpConnection::onDisconnected() {
    const bool answered = _stage == Stage::Responded;
    _stage = Stage::Responded;
    _requestTimer.stop();
    if (!answered) {
        emit closed(this);
    }
    deleteLater();
}

} // namespace zib::relay
