#pragma once

#include <QObject>

class QSocketNotifier;

namespace zib {

// Turns SIGINT and SIGTERM into a normal quit of the Qt event loop, so the
// process ends through its regular exit path (pending log lines are written).
// The signal handler only writes a byte to a pipe; the main thread reads it.
class QuitOnSignal : public QObject {
    Q_OBJECT
public:
    explicit QuitOnSignal(QObject* parent = nullptr);
    ~QuitOnSignal() override;

private:
    QSocketNotifier* _notifier = nullptr;
};

} // namespace zib
