#pragma once

#include <QSocketNotifier>
#include <QTimer>
#include <functional>
#include <memory>
#include <sys/types.h>

namespace zib::terminal {

// Watches one child process of ours and reaps it as soon as it exits, so it
// never lingers as a zombie; then calls the exit callback once with the wait
// status. Uses a pidfd on the main loop, or a short poll where the kernel has
// no pidfds. Main thread only.
class ChildWatch {
public:
    using ExitCallback = std::function<void(int waitStatus)>;

    ChildWatch(pid_t pid, ExitCallback onExit);
    ~ChildWatch();
    ChildWatch(const ChildWatch&) = delete;
    ChildWatch& operator=(const ChildWatch&) = delete;

    pid_t pid() const { return _pid; }
    bool hasExited() const { return _exited; }

    // Keeps watching after the owner lets go of the child: the watch lives on
    // (without a callback) until the child has been reaped.
    static void reapInBackground(std::unique_ptr<ChildWatch> watch);

private:
    void tryReap();

    pid_t _pid;
    ExitCallback _onExit;
    int _pidfd = -1;
    std::unique_ptr<QSocketNotifier> _notifier;
    QTimer _poll;
    bool _exited = false;
};

} // namespace zib::terminal
