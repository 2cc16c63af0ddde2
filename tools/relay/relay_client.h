#pragma once

#include <QObject>
#include <QTimer>
#include <QWebSocketProtocol>
#include <chrono>
#include <optional>
#include <string>

class QWebSocket;

namespace zib::relay {

class SendBudget;

// The largest message a client may send; a larger one closes its connection
// with the WebSocket status "message too big" (1009).
constexpr qint64 kMaxMessageBytes = 1024 * 1024;
// The most a connection may have waiting to be sent; a client that stops
// reading is dropped instead of making the relay buffer without limit.
constexpr qint64 kMaxQueuedBytes = 8 * 1024 * 1024;

// One WebSocket connection of the relay: the device id it registered, the
// challenge it may sign to prove its key and the key it proved, and a send
// path bounded per connection and, through the send budget, for all
// connections together. A connection that does not register within the
// register timeout is closed. Owned by the signaling router, which hears its
// messages and its end through the signals.
class RelayClient : public QObject {
    Q_OBJECT
public:
    RelayClient(QWebSocket* socket, SendBudget& budget, std::chrono::milliseconds registerTimeout,
                QObject* parent);
    ~RelayClient() override;

    const std::string& deviceId() const { return _deviceId; }
    void setDeviceId(std::string deviceId);
    bool isRegistered() const { return !_deviceId.empty(); }
    // The device id when registered, else the peer address: for log lines.
    QString name() const;

    // This connection's challenge (base64), sent as its first message.
    const std::string& challenge() const { return _challenge; }
    // The public key whose possession this connection proved, if any.
    const std::optional<std::string>& provenKey() const { return _provenKey; }
    void setProvenKey(std::string publicKey) { _provenKey = std::move(publicKey); }

    // Sends one message (UTF-8 text, or binary when binary is set) unless that
    // would take the send queue past its bound; then the connection is dropped
    // and false returned.
    bool send(const QByteArray& message, bool binary);
    void close(QWebSocketProtocol::CloseCode code, const QString& reason);
    // Aborts the connection (one log line saying why) and reports dropped.
    void drop(const QString& why);

signals:
    void messageReceived(zib::relay::RelayClient* client, const QByteArray& message, bool binary);
    void dropped(zib::relay::RelayClient* client);
    void disconnected(zib::relay::RelayClient* client);

private:
    void reportWaiting();

    QWebSocket* _socket;
    SendBudget& _budget;
    QString _peer;
    std::string _deviceId;
    std::string _challenge;
    std::optional<std::string> _provenKey;
    QTimer _registerTimer;
    bool _dropped = false;
};

} // namespace zib::relay
