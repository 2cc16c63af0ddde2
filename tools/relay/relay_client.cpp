#include "tools/relay/relay_client.h"

#include "tools/relay/relay_log.h"

#include <QWebSocket>

namespace zib::relay {

namespace {
const QString kSource = QStringLiteral("Signaling");
}

RelayClient::RelayClient(QWebSocket* socket, QObject* parent)
    : QObject(parent)
    , _socket(socket)
    , _peer(socket->peerAddress().toString() + QLatin1Char(':') + QString::number(socket->peerPort())) {
    _socket->setParent(this);
    _socket->setMaxAllowedIncomingFrameSize(kMaxMessageBytes);
    _socket->setMaxAllowedIncomingMessageSize(kMaxMessageBytes);
    connect(_socket, &QWebSocket::textMessageReceived, this,
            [this](const QString& text) { emit messageReceived(this, text.toUtf8(), false); });
    connect(_socket, &QWebSocket::binaryMessageReceived, this,
            [this](const QByteArray& bytes) { emit messageReceived(this, bytes, true); });
    connect(_socket, &QWebSocket::disconnected, this, [this] {
        const QString who = isRegistered() ? QStringLiteral("%1 (%2)").arg(name(), _peer) : _peer;
        const QString reason = _socket->closeReason().isEmpty()
                                   ? QString()
                                   : QLatin1Char(' ') + printable(_socket->closeReason());
        relayLog(
            QStringLiteral("WebSocket closed: %1, code %2%3").arg(who).arg(_socket->closeCode()).arg(reason),
            kSource);
        emit disconnected(this);
    });
    relayLog(QStringLiteral("WebSocket connected from %1").arg(_peer), kSource);
}

RelayClient::~RelayClient() = default;

QString RelayClient::name() const {
    return isRegistered() ? printable(QString::fromStdString(_deviceId)) : _peer;
}

bool RelayClient::send(const QByteArray& message, bool binary) {
    if (_dropped) {
        return false;
    }
    if (_socket->bytesToWrite() + message.size() > kMaxQueuedBytes) {
        relayLog(QStringLiteral("Dropping %1: more than %2 bytes waiting to be sent to it")
                     .arg(name())
                     .arg(kMaxQueuedBytes),
                 kSource);
        _dropped = true;
        _socket->abort();
        return false;
    }
    if (binary) {
        _socket->sendBinaryMessage(message);
    } else {
        _socket->sendTextMessage(QString::fromUtf8(message));
    }
    return true;
}

void RelayClient::close(QWebSocketProtocol::CloseCode code, const QString& reason) {
    _socket->close(code, reason);
}

} // namespace zib::relay
