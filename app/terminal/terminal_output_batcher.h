#pragma once

#include <QByteArray>
#include <QTimer>
#include <chrono>
#include <functional>
#include <vector>

namespace zib {

// Merges the chunks a pseudo-terminal delivers into batches, at most one per
// 8 ms, and paces the pseudo-terminal: every chunk is acknowledged on arrival
// until 64 KiB wait, then the acknowledgement is withheld until those bytes
// have been flushed on the next timer turn. So the batch never holds more than
// 64 KiB plus one chunk and heavy output cannot starve the event loop. Owned by
// a terminal session; main thread only.
class TerminalOutputBatcher {
public:
    using FlushCallback = std::function<void(const QByteArray&)>;
    using ReleaseCallback = std::function<void()>;

    static constexpr qsizetype kMaxPendingBytes = 65'536;
    static constexpr std::chrono::milliseconds kInterval{8};

    TerminalOutputBatcher(FlushCallback flush, ReleaseCallback release);

    void add(const QByteArray& bytes);
    void flushNow();
    // Drops pending bytes without flushing; a withheld acknowledgement is given.
    void dispose();

    qsizetype pendingBytes() const { return _pendingBytes; }
    // The most bytes ever pending at once (for diagnostics and tests).
    qsizetype peakPendingBytes() const { return _peakPendingBytes; }

private:
    FlushCallback _flush;
    ReleaseCallback _release;
    // The builder: chunks by reference, joined only when a batch has several.
    std::vector<QByteArray> _builder;
    qsizetype _pendingBytes = 0;
    qsizetype _peakPendingBytes = 0;
    QTimer _timer;
    bool _releaseWithheld = false;
    bool _disposed = false;
};

} // namespace zib
