/*
 * Keeps the newest part of a byte stream as a queue of chunks and rebuilds byte ranges from it.
 * add() appends and evicts; suffixFrom() and snapshot() choose the first chunk and leave the
 * joining to join(). Chunks are contiguous and ordered by start, which the binary search and the
 * size reserved in join() rely on.
 */
#include "app/terminal/offset_ring_buffer.h"

#include <algorithm>

namespace zib {

void OffsetRingBuffer::add(const QByteArray& bytes) {
    if (bytes.isEmpty()) {
        return;
    }
    _chunks.push_back({_head, bytes});
    _retainedBytes += bytes.size();
    _head += bytes.size();
    // The newest chunk always stays, however long it is.
    while (_retainedBytes > kCapacity && _chunks.size() >= 2) {
        // Whole chunks go, never parts. Two adds of 300,000 bytes exceed 524,288, so the first is
        // dropped and _base becomes 300,000. The reference dies with pop_front(), so it is read
        // before that.
        const RingChunk& oldest = _chunks.front();
        _retainedBytes -= oldest.bytes.size();
        _base = oldest.start + oldest.bytes.size();
        _chunks.pop_front();
    }
}

std::optional<QByteArray> OffsetRingBuffer::suffixFrom(std::int64_t offset) const {
    if (offset >= _head) {
        return QByteArray();
    }
    if (offset < baseOffset()) {
        return std::nullopt;
    }
    // The last chunk that starts at or before offset contains it.
    const auto after =
        std::upper_bound(_chunks.begin(), _chunks.end(), offset,
                         [](std::int64_t value, const RingChunk& chunk) { return value < chunk.start; });
    // With chunks at 0 (10 bytes) and 10 (5 bytes), offset 12 puts after at the end; join() then
    // starts in the chunk at 10 and skips 2 bytes.
    return join(std::prev(after), offset);
}

QByteArray OffsetRingBuffer::snapshot() const {
    return _chunks.empty() ? QByteArray() : join(_chunks.begin(), _chunks.front().start);
}

QByteArray OffsetRingBuffer::join(std::deque<RingChunk>::const_iterator first, std::int64_t offset) const {
    const qsizetype skip = offset - first->start;
    if (skip == 0 && std::next(first) == _chunks.end()) {
        return first->bytes; // shared, not copied
    }
    QByteArray out;
    out.reserve(_head - offset);
    out.append(first->bytes.constData() + skip, first->bytes.size() - skip);
    for (auto it = std::next(first); it != _chunks.end(); ++it) {
        out.append(it->bytes);
    }
    return out;
}

void OffsetRingBuffer::clear() {
    _chunks.clear();
    _retainedBytes = 0;
    _base = 0;
    _head = 0;
}

} // namespace zib
