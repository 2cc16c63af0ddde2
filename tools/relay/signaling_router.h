#pragma once

#include <QObject>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>

class QWebSocket;

namespace zib::relay {

class RelayClient;

// The "/v0/ws" side of the relay. A connection's first message registers it
// under a device id; after that every signed envelope it sends is forwarded,
// byte for byte, to the connection registered under the id its payload names
// in "to". The router reads the payload only to route and to check that its
// "from" is the sender's own id; signatures are for the endpoints to check.
// The relay server hands it every accepted WebSocket.
class SignalingRouter : public QObject {
    Q_OBJECT
public:
    explicit SignalingRouter(QObject* parent);
    ~SignalingRouter() override;

    // Takes ownership of socket.
    void addConnection(QWebSocket* socket);
    // Closes every connection ("going away"), as the relay stops.
    void closeAll();

private:
    void onMessage(RelayClient* sender, const QByteArray& message, bool binary);
    void registerClient(RelayClient* client, const nlohmann::json& message);
    void routeEnvelope(RelayClient* sender, const nlohmann::json& envelope, const QByteArray& message,
                       bool binary);
    void sendError(RelayClient* client, const char* code, const QString& message);
    void forget(RelayClient* client);

    std::unordered_map<std::string, RelayClient*> _clients; // by registered device id
};

} // namespace zib::relay
