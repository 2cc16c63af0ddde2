/*
 * Holds back size changes with two single-shot timers that both end in flushNow(), which passes
 * the latest pending size to the callback. enqueue() replaces that size, and dispose() drops it
 * for good.
 */
#include "app/terminal/resize_debouncer.h"

namespace zib {

ResizeDebouncer::ResizeDebouncer(std::chrono::milliseconds delay, std::chrono::milliseconds maximumWait,
                                 Callback callback)
    : _callback(std::move(callback)) {
    for (auto* timer : {&_delayTimer, &_maximumWaitTimer}) {
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, [this] { flushNow(); });
    }
    _delayTimer.setInterval(delay);
    _maximumWaitTimer.setInterval(maximumWait);
}

void ResizeDebouncer::enqueue(int rows, int columns) {
    if (_disposed) {
        return;
    }
    const Size size{rows, columns};
    if (_pending ? *_pending == size : _lastApplied == size) {
        return;
    }
    _pending = size;
    _delayTimer.start();
    // Not restarted while it runs, unlike the delay: with 150 and 500 ms, requests every 100 ms
    // keep moving the delay, yet the flush comes at 500 ms.
    if (!_maximumWaitTimer.isActive()) {
        _maximumWaitTimer.start();
    }
}

void ResizeDebouncer::flushNow() {
    _delayTimer.stop();
    _maximumWaitTimer.stop();
    if (!_pending) {
        return;
    }
    // _pending is emptied before the callback runs, so a size enqueued from inside it starts a new
    // burst.
    _lastApplied = *std::exchange(_pending, std::nullopt);
    if (_callback) {
        _callback(_lastApplied.first, _lastApplied.second);
    }
}

void ResizeDebouncer::dispose() {
    _disposed = true;
    _delayTimer.stop();
    _maximumWaitTimer.stop();
    _pending.reset();
}

} // namespace zib
