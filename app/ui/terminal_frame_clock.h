#pragma once

#include <QElapsedTimer>
#include <QTimer>
#include <chrono>
#include <functional>

namespace zib {

// Paces a terminal view's repaints to the display's frame rate: the first
// request after a quiet frame runs at once (a keystroke's echo shows without
// waiting), further requests within the same frame interval are merged into
// one run at its end. Owned by a terminal view; main thread only.
class TerminalFrameClock {
public:
    // The longest a request waits: one frame of a 60 Hz display.
    static constexpr std::chrono::milliseconds kMaxInterval{16};

    explicit TerminalFrameClock(std::function<void()> frame);

    // The display's refresh rate, from which the interval follows (at most
    // kMaxInterval).
    void setRefreshRate(double hertz);
    std::chrono::milliseconds interval() const { return _interval; }

    void request();

private:
    void run();

    std::function<void()> _frame;
    std::chrono::milliseconds _interval = kMaxInterval;
    QTimer _timer;
    QElapsedTimer _sinceLastFrame;
};

} // namespace zib
