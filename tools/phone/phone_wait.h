#pragma once

#include <QCoro/QCoroTask>
#include <QCoro/QCoroTimer>
#include <QElapsedTimer>
#include <chrono>
#include <functional>

namespace zibphone {

constexpr auto kWaitPollInterval = std::chrono::milliseconds(20);

// Waits, letting the event loop run, until condition() holds or timeout
// passed; returns condition().
inline QCoro::Task<bool> waitFor(std::function<bool()> condition, std::chrono::milliseconds timeout) {
    QElapsedTimer elapsed;
    elapsed.start();
    while (!condition() && std::chrono::milliseconds(elapsed.elapsed()) < timeout) {
        auto polling = QCoro::sleepFor(kWaitPollInterval);
        co_await polling;
    }
    co_return condition();
}

} // namespace zibphone
