#pragma once

#include <QSocketNotifier>
#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace zibphone {

// Turns the given POSIX signals into calls of a handler on the main thread:
// the signal handler only writes the signal number to a pipe the event loop
// watches. Restores the previous handlers when destroyed. One instance at a
// time. Used by zib-phone shell (window size changes, termination).
class SignalPipe {
public:
    SignalPipe(const std::vector<int>& signalNumbers, std::function<void(int)> handler);
    ~SignalPipe();
    SignalPipe(const SignalPipe&) = delete;
    SignalPipe& operator=(const SignalPipe&) = delete;

private:
    static void onSignal(int signal);
    void drain();

    int _fds[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> _notifier;
    std::function<void(int)> _handler;
    std::map<int, struct sigaction> _previous;
};

} // namespace zibphone
