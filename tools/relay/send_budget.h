#pragma once

#include <QtGlobal>
#include <unordered_map>

namespace zib::relay {

class RelayClient;

// The bytes waiting to be sent to all of the relay's WebSocket connections
// together, and their bound. Each connection reports what it has waiting; when
// a message would take the total past the bound, the connections with the most
// waiting are dropped first: a client that reads keeps next to nothing
// waiting, so the ones dropped are those that stopped reading. Owned by the
// signaling router; relay clients report to it.
class SendBudget {
public:
    explicit SendBudget(qint64 limit);

    // What client has waiting now.
    void update(RelayClient* client, qint64 waiting);
    void remove(RelayClient* client);

    // Makes room for bytes more, dropping the connections with the most
    // waiting as long as that is needed; false when it cannot.
    bool makeRoom(qint64 bytes);

    qint64 total() const { return _total; }

private:
    qint64 _limit;
    qint64 _total = 0;
    std::unordered_map<RelayClient*, qint64> _waiting;
};

} // namespace zib::relay
