/*
 * Wraps one WebSocket: text and binary messages come out through one signal, and each outgoing
 * message is held against two bounds before the socket gets it. Both bounds rest on the socket's
 * count of unsent bytes, which is reported to the shared budget after each send and again as the
 * socket drains. A drop is final: its flag makes later sends fail and keeps later reports from
 * reaching the budget.
 */
#include "tools/relay/relay_client.h"

#include "protocol/relay_proof.h"
#include "tools/relay/relay_log.h"
#include "tools/relay/send_budget.h"

#include <QWebSocket>

namespace zib::relay {

namespace {
const QString kSource = QStringLiteral("Signaling");
}

RelayClient::RelayClient(QWebSocket* socket, SendBudget& budget, std::chrono::milliseconds registerTimeout,
                         QObject* parent)
    : QObject(parent)
    , _socket(socket)
    , _budget(budget)
    , _peer(socket->peerAddress().toString() + QLatin1Char(':') + QString::number(socket->peerPort()))
    , _challenge(protocol::newRelayChallenge()) {
    // As a child, the socket is deleted together with this client.
    _socket->setParent(this);
    _socket->setMaxAllowedIncomingFrameSize(kMaxMessageBytes);
    _socket->setMaxAllowedIncomingMessageSize(kMaxMessageBytes);
    // Both kinds are passed on as bytes; the flag remembers which it was, so that a forwarded
    // message keeps its kind.
    connect(_socket, &QWebSocket::textMessageReceived, this,
            [this](const QString& text) { emit messageReceived(this, text.toUtf8(), false); });
    connect(_socket, &QWebSocket::binaryMessageReceived, this,
            [this](const QByteArray& bytes) { emit messageReceived(this, bytes, true); });
    connect(_socket, &QWebSocket::bytesWritten, this, &RelayClient::reportWaiting);
    connect(_socket, &QWebSocket::disconnected, this, [this] {
        const QString who = isRegistered() ? QStringLiteral("%1 (%2)").arg(name(), _peer) : _peer;
        const QString reason = _socket->closeReason().isEmpty()
                                   ? QString()
                                   : QLatin1Char(' ') + printable(_socket->closeReason());
        relayLog(QStringLiteral("WebSocket closed: %1, code %2%3")
                     .arg(who, QString::number(_socket->closeCode()), reason),
                 kSource);
        emit disconnected(this);
    });
    _registerTimer.setSingleShot(true);
    connect(&_registerTimer, &QTimer::timeout, this, [this, registerTimeout] {
        relayLog(QStringLiteral("Closing %1: not registered in time").arg(_peer), kSource);
        close(QWebSocketProtocol::CloseCodePolicyViolated,
              QStringLiteral("Register within %1 ms").arg(registerTimeout.count()));
    });
    _registerTimer.start(registerTimeout);
    relayLog(QStringLiteral("WebSocket connected from %1").arg(_peer), kSource);
}

RelayClient::~RelayClient() {
    // The budget keys its entries by this pointer, so the entry must go before the object does.
    // After a drop there is none left and this does nothing.
    _budget.remove(this);
}

void RelayClient::setDeviceId(std::string deviceId) {
    _deviceId = std::move(deviceId);
    _registerTimer.stop();
}

QString RelayClient::name() const {
    return isRegistered() ? printable(QString::fromStdString(_deviceId)) : _peer;
}

bool RelayClient::send(const QByteArray& message, bool binary) {
    if (_dropped) {
        return false;
    }
    // The bound is 8,388,608 bytes: with 8,000,000 waiting, a message of 400,000 drops the
    // connection, while one that exactly fills the queue still goes.
    if (_socket->bytesToWrite() + message.size() > kMaxQueuedBytes) {
        drop(QStringLiteral("more than %1 bytes waiting to be sent to it").arg(kMaxQueuedBytes));
        return false;
    }
    // Making room may drop this very client and then succeed, so the flag is tested again after
    // the call.
    if (!_budget.makeRoom(message.size()) || _dropped) {
        return false; // this connection was the one holding the most
    }
    if (binary) {
        _socket->sendBinaryMessage(message);
    } else {
        _socket->sendTextMessage(QString::fromUtf8(message));
    }
    // Reported at once, since bytesWritten comes later and the next makeRoom needs the current
    // total.
    reportWaiting();
    return true;
}

void RelayClient::close(QWebSocketProtocol::CloseCode code, const QString& reason) {
    _socket->close(code, reason);
}

void RelayClient::drop(const QString& why) {
    if (_dropped) {
        return;
    }
    relayLog(QStringLiteral("Dropping %1: %2").arg(name(), why), kSource);
    // Set before the abort, whose signals may arrive during the call: reportWaiting would
    // otherwise put the entry just removed back into the budget. The removal is also what lets the
    // loop in makeRoom come to an end.
    _dropped = true;
    _budget.remove(this);
    _socket->abort();
    emit dropped(this);
}

void RelayClient::reportWaiting() {
    if (!_dropped) {
        _budget.update(this, _socket->bytesToWrite());
    }
}

} // namespace zib::relay
