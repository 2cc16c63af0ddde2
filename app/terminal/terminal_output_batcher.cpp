/*
 * Collects chunks and hands them to the flush callback as one array, either from a one-shot timer
 * or from a direct flushNow. The release callback tells the producer to go on: at once while
 * little is waiting, otherwise after the flush. Once disposed, adding and flushing do nothing.
 */
#include "app/terminal/terminal_output_batcher.h"

namespace zib {

TerminalOutputBatcher::TerminalOutputBatcher(FlushCallback flush, ReleaseCallback release)
    : _flush(std::move(flush))
    , _release(std::move(release)) {
    _timer.setSingleShot(true);
    _timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&_timer, &QTimer::timeout, [this] { flushNow(); });
}

void TerminalOutputBatcher::add(const QByteArray& bytes) {
    if (_disposed) {
        return;
    }
    if (!bytes.isEmpty()) {
        _builder.push_back(bytes);
        _pendingBytes += bytes.size();
        _peakPendingBytes = std::max(_peakPendingBytes, _pendingBytes);
    }
    // With 65,000 bytes waiting, a chunk of 1,000 makes 66,000, so its release is withheld.
    if (_pendingBytes < kMaxPendingBytes) {
        if (_release) {
            _release();
        }
        if (!_timer.isActive()) { // a scheduled flush is never pushed back
            _timer.start(kInterval);
        }
        return;
    }
    _releaseWithheld = true;
    // Restarts the timer, replacing an 8 ms wait already running.
    _timer.start(0); // next timer turn
}

void TerminalOutputBatcher::flushNow() {
    if (_disposed) {
        return;
    }
    _timer.stop();
    if (_pendingBytes > 0) {
        QByteArray batch;
        if (_builder.size() == 1) {
            batch = std::move(_builder.front());
        } else {
            batch.reserve(_pendingBytes);
            for (const QByteArray& chunk : _builder) {
                batch.append(chunk);
            }
        }
        // Cleared before the callback runs, so a chunk added from inside it starts a new batch.
        _builder.clear();
        _pendingBytes = 0;
        if (_flush) {
            _flush(batch);
        }
    }
    if (std::exchange(_releaseWithheld, false) && _release) {
        _release();
    }
}

void TerminalOutputBatcher::dispose() {
    if (std::exchange(_disposed, true)) {
        return;
    }
    _timer.stop();
    _builder.clear();
    _pendingBytes = 0;
    if (std::exchange(_releaseWithheld, false) && _release) {
        _release();
    }
}

} // namespace zib
