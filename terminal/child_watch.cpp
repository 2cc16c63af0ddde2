#include "terminal/child_watch.h"

#include <cerrno>
#include <chrono>
#include <set>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zib::terminal {

namespace {

using namespace std::chrono_literals;

// Used only where pidfd_open is unavailable (kernels before 5.3).
constexpr auto kPollInterval = 50ms;

std::set<std::unique_ptr<ChildWatch>>& backgroundWatches() {
    // Never destroyed at exit: its notifiers must not outlive the application object.
    static auto* watches = new std::set<std::unique_ptr<ChildWatch>>();
    return *watches;
}

} // namespace

ChildWatch::ChildWatch(pid_t pid, ExitCallback onExit)
    : _pid(pid)
    , _onExit(std::move(onExit)) {
    _pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (_pidfd >= 0) {
        _notifier = std::make_unique<QSocketNotifier>(_pidfd, QSocketNotifier::Read);
        QObject::connect(_notifier.get(), &QSocketNotifier::activated, [this] { tryReap(); });
    } else {
        _poll.setInterval(kPollInterval);
        QObject::connect(&_poll, &QTimer::timeout, [this] { tryReap(); });
        _poll.start();
    }
}

ChildWatch::~ChildWatch() {
    if (_notifier) {
        // The owner may be destroyed from inside this notifier's signal.
        _notifier->setEnabled(false);
        _notifier.release()->deleteLater();
    }
    if (_pidfd >= 0) {
        ::close(_pidfd);
    }
}

void ChildWatch::tryReap() {
    if (_exited) {
        return;
    }
    int status = 0;
    const pid_t result = ::waitpid(_pid, &status, WNOHANG);
    if (result == 0 || (result < 0 && errno == EINTR)) {
        return; // still running
    }
    // Reaped, or not our child any more (ECHILD): either way it is gone.
    _exited = true;
    _poll.stop();
    if (_notifier) {
        _notifier->setEnabled(false);
    }
    if (auto onExit = std::move(_onExit)) {
        onExit(status);
    }
}

void ChildWatch::reapInBackground(std::unique_ptr<ChildWatch> watch) {
    if (!watch || watch->_exited) {
        return;
    }
    ChildWatch* raw = watch.get();
    raw->_onExit = [raw](int) {
        // Deleting the watch inside its own notifier's signal is not safe; let
        // the event loop finish with it first.
        QTimer::singleShot(0, [raw] {
            auto& watches = backgroundWatches();
            std::erase_if(watches, [raw](const auto& w) { return w.get() == raw; });
        });
    };
    backgroundWatches().insert(std::move(watch));
    raw->tryReap();
}

} // namespace zib::terminal
