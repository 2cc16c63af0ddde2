#include "tools/relay/connection_limiter.h"

#include "tools/relay/relay_log.h"
#include "tools/relay/source_address.h"

#include <QPointer>
#include <QTcpSocket>
#include <utility>

namespace zib::relay {

namespace {
using namespace std::chrono_literals;
constexpr auto kRefusalLogInterval = 1s;
const QString kSource = QStringLiteral("Relay");
} // namespace

// Gives a connection's place back when it is destroyed with its socket.
class ConnectionLimiter::PlaceHolder : public QObject {
public:
    PlaceHolder(ConnectionLimiter* limiter, QString source, QObject* socket)
        : QObject(socket)
        , _limiter(limiter)
        , _source(std::move(source)) {}
    ~PlaceHolder() override {
        if (_limiter) {
            _limiter->release(_source);
        }
    }

private:
    QPointer<ConnectionLimiter> _limiter; // gone first as the relay stops
    QString _source;
};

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
    // A child of the socket gives the place back as the socket goes, whichever
    // part of the relay owns it by then: the WebSocket server drops every
    // signal connection of a socket it takes over, but not its children.
    new PlaceHolder(this, source, socket);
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
