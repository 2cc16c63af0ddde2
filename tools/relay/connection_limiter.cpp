#include "tools/relay/connection_limiter.h"

#include "tools/relay/relay_log.h"
#include "tools/relay/source_address.h"

#include <QTcpSocket>

namespace zib::relay {

namespace {
using namespace std::chrono_literals;
constexpr auto kRefusalLogInterval = 1s;
const QString kSource = QStringLiteral("Relay");
} // namespace

ConnectionLimiter::ConnectionLimiter(int maxTotal, int maxPerSource, QObject* parent)
    : QObject(parent)
    , _maxTotal(maxTotal)
    , _maxPerSource(maxPerSource) {}

bool ConnectionLimiter::admit(QTcpSocket* socket) {
    const QString source = sourceKey(socket->peerAddress());
    int& fromSource = _bySource[source];
    if (_total >= _maxTotal || fromSource >= _maxPerSource) {
        if (fromSource == 0) {
            _bySource.remove(source);
        }
        logRefusal(source);
        return false;
    }
    ++fromSource;
    ++_total;
    // Disconnected by Qt when the limiter goes first, as the relay stops.
    connect(socket, &QObject::destroyed, this, [this, source] { release(source); });
    return true;
}

void ConnectionLimiter::release(const QString& source) {
    --_total;
    const auto it = _bySource.find(source);
    if (it != _bySource.end() && --*it <= 0) {
        _bySource.erase(it);
    }
}

void ConnectionLimiter::logRefusal(const QString& source) {
    ++_refusedUnlogged;
    const auto now = std::chrono::steady_clock::now();
    if (now - _lastRefusalLog < kRefusalLogInterval) {
        return;
    }
    relayLog(QStringLiteral("Refused %1 connection(s) over the limits (%2 in total, %3 per source), the "
                            "last from %4")
                 .arg(QString::number(_refusedUnlogged), QString::number(_maxTotal),
                      QString::number(_maxPerSource), source),
             kSource);
    _refusedUnlogged = 0;
    _lastRefusalLog = now;
}

} // namespace zib::relay
