#pragma once

#include <QByteArray>
#include <cstdint>
#include <deque>
#include <optional>

namespace zib {

// The most recent output of one terminal session (about 512 KiB), addressed by
// absolute byte offsets since the session began, so that a phone coming back
// can be sent exactly what it missed. Chunks are kept by reference (QByteArray
// shares its data); bytes are copied only when a suffix or snapshot is built.
// Kept per session by the terminal session manager; main thread only.
class OffsetRingBuffer {
public:
    static constexpr std::int64_t kCapacity = 524'288;

    struct RingChunk {
        std::int64_t start;
        QByteArray bytes;
    };

    void add(const QByteArray& bytes);
    // The bytes from offset to the head: empty at or beyond the head, none
    // below baseOffset (those bytes are gone).
    std::optional<QByteArray> suffixFrom(std::int64_t offset) const;
    // Every retained byte, from baseOffset to the head.
    QByteArray snapshot() const;
    void clear();

    std::int64_t baseOffset() const { return _chunks.empty() ? _head : _base; }
    std::int64_t headOffset() const { return _head; }
    std::int64_t retainedBytes() const { return _retainedBytes; }
    std::size_t chunkCount() const { return _chunks.size(); }

private:
    QByteArray join(std::deque<RingChunk>::const_iterator first, std::int64_t offset) const;

    std::deque<RingChunk> _chunks;
    std::int64_t _retainedBytes = 0;
    std::int64_t _base = 0;
    std::int64_t _head = 0;
};

} // namespace zib
