#pragma once

#include <QObject>
#include <QWebSocketProtocol>
#include <string>

class QWebSocket;

namespace zib::relay {

// The largest message a client may send; a larger one closes its connection
// with the WebSocket status "message too big" (1009).
constexpr qint64 kMaxMessageBytes = 1024 * 1024;
// The most a connection may have waiting to be sent; a client that stops
// reading is dropped instead of making the relay buffer without limit.
constexpr qint64 kMaxQueuedBytes = 8 * 1024 * 1024;

// One WebSocket connection of the relay: the device id it registered and a
// send path whose queue is bounded. Owned by the signaling router, which
// hears its messages and its end through the signals.
class RelayClient : public QObject {
    Q_OBJECT
public:
    RelayClient(QWebSocket* socket, QObject* parent);
    ~RelayClient() override;

    const std::string& deviceId() const { return _deviceId; }
    void setDeviceId(std::string deviceId) { _deviceId = std::move(deviceId); }
    bool isRegistered() const { return !_deviceId.empty(); }
    // The device id when registered, else the peer address: for log lines.
    QString name() const;

    // Sends one message (UTF-8 text, or binary when binary is set) unless that
    // would take the send queue past its bound; then the connection is dropped
    // and false returned.
    bool send(const QByteArray& message, bool binary);
    void close(QWebSocketProtocol::CloseCode code, const QString& reason);

signals:
    void messageReceived(zib::relay::RelayClient* client, const QByteArray& message, bool binary);
    void disconnected(zib::relay::RelayClient* client);

private:
    QWebSocket* _socket;
    QString _peer;
    std::string _deviceId;
    bool _dropped = false;
};

} // namespace zib::relay
