#pragma once

#include <QTimer>
#include <chrono>
#include <functional>
#include <optional>
#include <utility>

namespace zib {

// Turns a burst of terminal size changes into one resize: 150 ms after the
// last request, and no later than 500 ms after the first request of a burst.
// A request equal to the pending one, or (with nothing pending) to the size
// last applied, is ignored. Owned by a terminal session; main thread only.
class ResizeDebouncer {
public:
    using Callback = std::function<void(int rows, int columns)>;

    static constexpr std::chrono::milliseconds kDelay{150};
    static constexpr std::chrono::milliseconds kMaximumWait{500};

    ResizeDebouncer(std::chrono::milliseconds delay, std::chrono::milliseconds maximumWait,
                    Callback callback);

    void enqueue(int rows, int columns);
    void flushNow();
    void dispose();

private:
    using Size = std::pair<int, int>; // rows, columns

    Callback _callback;
    QTimer _delayTimer;
    QTimer _maximumWaitTimer;
    std::optional<Size> _pending;
    Size _lastApplied{-1, -1};
    bool _disposed = false;
};

} // namespace zib
