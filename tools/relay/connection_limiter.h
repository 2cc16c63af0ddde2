#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <chrono>

class QTcpSocket;

namespace zib::relay {

// Counts the relay's open connections, in total and per source (see
// sourceKey), and refuses one that would pass either bound. A socket counts
// from the moment it is admitted until it is destroyed, whichever part of the
// relay owns it by then. Refusals are logged at most once a second, with how
// many there were. The relay server asks it about every accepted socket.
class ConnectionLimiter : public QObject {
    Q_OBJECT
public:
    ConnectionLimiter(int maxTotal, int maxPerSource, QObject* parent);

    // Counts socket and returns true, or returns false when it is one too many.
    bool admit(QTcpSocket* socket);

    int total() const { return _total; }

private:
    class PlaceHolder;

    void release(const QString& source);
    void logRefusal(const QString& source);

    int _maxTotal;
    int _maxPerSource;
    int _total = 0;
    QHash<QString, int> _bySource;
    int _refusedUnlogged = 0;
    std::chrono::steady_clock::time_point _lastRefusalLog{};
};

} // namespace zib::relay
