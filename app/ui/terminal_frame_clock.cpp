/*
 * Runs the frame callback at once or through a single-shot timer, depending on the time since the
 * last run.
 */
#include "app/ui/terminal_frame_clock.h"

#include <algorithm>
#include <cmath>

namespace zib {

TerminalFrameClock::TerminalFrameClock(std::function<void()> frame)
    : _frame(std::move(frame)) {
    _timer.setSingleShot(true);
    _timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&_timer, &QTimer::timeout, [this] { run(); });
}

void TerminalFrameClock::setRefreshRate(double hertz) {
    if (hertz > 0) {
        // 144 Hz gives 6.94, cut to 6 ms; 30 Hz gives 33, held to 16.
        const auto interval = std::chrono::milliseconds(static_cast<long>(std::floor(1000.0 / hertz)));
        _interval = std::clamp(interval, std::chrono::milliseconds(1), kMaxInterval);
    }
}

void TerminalFrameClock::request() {
    // The run already waiting serves this request too.
    if (_timer.isActive()) {
        return;
    }
    const auto elapsed =
        std::chrono::milliseconds(_sinceLastFrame.isValid() ? _sinceLastFrame.elapsed() : _interval.count());
    if (elapsed >= _interval) {
        run();
        return;
    }
    _timer.start(_interval - elapsed);
}

void TerminalFrameClock::run() {
    // Started before the callback, so drawing time counts towards the interval.
    _sinceLastFrame.start();
    _frame();
}

} // namespace zib
