#pragma once

#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <functional>

namespace zibtest {

// Runs the event loop until condition() holds or timeout passes, checking it
// every few milliseconds; returns condition(). For tests that wait on sockets
// and processes through signals rather than coroutines.
[[nodiscard]] inline bool waitUntil(const std::function<bool()>& condition,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    if (condition()) {
        return true;
    }
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (condition()) {
            loop.quit();
        }
    });
    poll.start(std::chrono::milliseconds(5));
    QTimer::singleShot(timeout, &loop, &QEventLoop::quit);
    loop.exec();
    return condition();
}

} // namespace zibtest
