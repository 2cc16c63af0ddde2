#pragma once

#include <QCoreApplication>
#include <QObject>
#include <functional>

class QSocketNotifier;

namespace zib {

// Turns SIGINT and SIGTERM into a request to quit on the main thread (by
// default a normal quit of the Qt event loop), so the process ends through
// its regular exit path (pending log lines are written). The signal handler
// only writes a byte to a pipe; the main thread reads it.
class QuitOnSignal : public QObject {
    Q_OBJECT
public:
    explicit QuitOnSignal(std::function<void()> quit = [] { QCoreApplication::quit(); }, QObject* parent = nullptr);
    ~QuitOnSignal() override;

private:
    QSocketNotifier* _notifier = nullptr;
};

} // namespace zib
