/*
 * Checks a buffer of byte chunks addressed by absolute offset, counted from the first byte added.
 * The retained bytes run from baseOffset() up to headOffset(); evicting old chunks moves the base
 * and leaves the head alone. suffixFrom() answers with the bytes from an offset to the head, or
 * nullopt if some are already gone.
 */
#include "app/terminal/offset_ring_buffer.h"

#include <gtest/gtest.h>

using zib::OffsetRingBuffer;

namespace {

QByteArray pattern(qsizetype size, char seed) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i) {
        // The values repeat every 13 bytes, so a slice shifted by a few bytes compares unequal.
        bytes[i] = static_cast<char>(seed + i % 13);
    }
    return bytes;
}

TEST(OffsetRingBuffer, FreshBufferIsEmptyAtOffsetZero) {
    OffsetRingBuffer buffer;
    EXPECT_EQ(buffer.baseOffset(), 0);
    EXPECT_EQ(buffer.headOffset(), 0);
    EXPECT_EQ(buffer.suffixFrom(0), QByteArray());
    EXPECT_EQ(buffer.snapshot(), QByteArray());
    buffer.add({});
    EXPECT_EQ(buffer.chunkCount(), 0u);
}

TEST(OffsetRingBuffer, EvictsOldestChunksBeyondCapacityAndAnswersByAbsoluteOffset) {
    OffsetRingBuffer buffer;
    const QByteArray a = pattern(300'000, 'a'), b = pattern(300'000, 'b'), c = pattern(300'000, 'c');
    for (const auto& chunk : {a, b, c}) {
        buffer.add(chunk);
    }
    // Whole chunks are evicted: b and c together, 600,000 bytes, are still too many, so only c
    // stays.
    EXPECT_EQ(buffer.baseOffset(), 600'000);
    EXPECT_EQ(buffer.headOffset(), 900'000);
    EXPECT_EQ(buffer.suffixFrom(599'999), std::nullopt);
    EXPECT_EQ(buffer.suffixFrom(650'000), c.mid(50'000));
    EXPECT_EQ(buffer.suffixFrom(900'000), QByteArray());
    // An offset beyond the head gives an empty result, not nullopt.
    EXPECT_EQ(buffer.suffixFrom(1'000'000), QByteArray());
    EXPECT_EQ(buffer.snapshot(), c);
}

TEST(OffsetRingBuffer, SuffixSpansChunksAndKeepsChunksByReference) {
    OffsetRingBuffer buffer;
    const QByteArray first = "hello ", second = "wide ", third = "world";
    buffer.add(first);
    buffer.add(second);
    buffer.add(third);
    EXPECT_EQ(buffer.suffixFrom(0), "hello wide world");
    EXPECT_EQ(buffer.suffixFrom(3), "lo wide world");
    EXPECT_EQ(buffer.suffixFrom(6), "wide world");
    EXPECT_EQ(buffer.suffixFrom(10), " world");
    // A whole last chunk is handed out without a copy.
    EXPECT_EQ(buffer.suffixFrom(11)->constData(), third.constData());
    buffer.clear();
    EXPECT_EQ(buffer.headOffset(), 0);
    EXPECT_EQ(buffer.baseOffset(), 0);
}

TEST(OffsetRingBuffer, SingleChunkLargerThanCapacityIsRetainedWhole) {
    OffsetRingBuffer buffer;
    buffer.add("x");
    const QByteArray big = pattern(1'000'000, 'q');
    buffer.add(big);
    // Adding the big chunk evicts the "x", but the newest chunk stays even when it exceeds the
    // capacity alone.
    EXPECT_EQ(buffer.baseOffset(), 1);
    EXPECT_EQ(buffer.snapshot(), big);
    EXPECT_EQ(buffer.retainedBytes(), 1'000'000);
}

} // namespace
