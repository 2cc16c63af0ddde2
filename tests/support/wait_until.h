#pragma once

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <functional>

namespace zibtest {

// Runs the event loop until done() holds, looking again every few
// milliseconds; false when the watchdog fires first. For conditions that
// outside events (the kernel, another process) make true.
inline bool waitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds watchdog = std::chrono::seconds(20)) {
    constexpr std::chrono::milliseconds kPollInterval(10);
    const QDeadlineTimer deadline(watchdog);
    while (!done()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QEventLoop loop;
        QTimer::singleShot(kPollInterval, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

} // namespace zibtest
