#pragma once

#include "tools/relay/send_budget.h"

#include <QObject>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>

class QWebSocket;

namespace zib::relay {

class RelayClient;
struct Registration;

struct RouterLimits {
    std::chrono::milliseconds registerTimeout = std::chrono::seconds(5);
    qint64 maxQueuedBytesTotal = 256 * 1024 * 1024;
};

// The "/v0/ws" side of the relay. Every new connection first gets its
// challenge; its first register message names its device id, after which
// every signed envelope it sends is forwarded, byte for byte, to the
// connection registered under the id its payload names in "to". A
// registration whose proof shows it holds its key keeps its id against any
// registration that does not prove the same key. The router reads a payload
// only to route and to check that its "from" is the sender's own id;
// signatures are for the endpoints to check. The relay server hands it every
// accepted WebSocket.
class SignalingRouter : public QObject {
    Q_OBJECT
public:
    SignalingRouter(RouterLimits limits, QObject* parent);
    ~SignalingRouter() override;

    // Takes ownership of socket.
    void addConnection(QWebSocket* socket);
    // Closes every connection ("going away"), as the relay stops.
    void closeAll();

private:
    void onMessage(RelayClient* sender, const QByteArray& message, bool binary);
    void registerClient(RelayClient* client, const nlohmann::json& message);
    // The key client proved with registration, none without a proof; false
    // (after the error) for a proof that does not hold.
    bool checkProof(RelayClient* client, const Registration& registration,
                    std::optional<std::string>& provenKey);
    void routeEnvelope(RelayClient* sender, const nlohmann::json& envelope, const QByteArray& message,
                       bool binary);
    void sendError(RelayClient* client, const char* code, const QString& message);
    void forget(RelayClient* client);

    RouterLimits _limits;
    SendBudget _budget;
    std::unordered_map<std::string, RelayClient*> _clients; // by registered device id
};

} // namespace zib::relay
