/*
 * Keeps a running total beside each client's count of unsent bytes and frees room by dropping the
 * client with the largest count. The total must stay equal to the sum of the counts, so both
 * change together.
 */
#include "tools/relay/send_budget.h"

#include "tools/relay/relay_client.h"

#include <QStringLiteral>
#include <algorithm>

namespace zib::relay {

SendBudget::SendBudget(qint64 limit)
    : _limit(limit) {}

void SendBudget::update(RelayClient* client, qint64 waiting) {
    // A new client starts at 0. Going from 500 waiting to 300 changes the total by -200.
    qint64& accounted = _waiting[client];
    _total += waiting - accounted;
    accounted = waiting;
}

void SendBudget::remove(RelayClient* client) {
    const auto it = _waiting.find(client);
    if (it != _waiting.end()) {
        _total -= it->second;
        _waiting.erase(it);
    }
}

bool SendBudget::makeRoom(qint64 bytes) {
    while (_total + bytes > _limit) {
        // Searched anew each round, since the drop erases the entry found here.
        const auto largest =
            std::max_element(_waiting.begin(), _waiting.end(),
                             [](const auto& a, const auto& b) { return a.second < b.second; });
        // With nothing waiting anywhere, dropping more clients would free nothing.
        if (largest == _waiting.end() || largest->second == 0) {
            return false;
        }
        // Dropping reports nothing waiting, which shrinks the total.
        largest->first->drop(QStringLiteral("the relay's send queues are full"));
    }
    return true;
}

} // namespace zib::relay
