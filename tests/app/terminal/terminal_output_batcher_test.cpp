/*
 * Checks how output chunks are gathered into batches and when the sender is told it may go on. A
 * chunk is acknowledged on arrival while little is waiting; once 64 KiB wait, the acknowledgement
 * is held back until the flush, which slows the sender down. Flushes come from the event loop or
 * from flushNow, and dispose drops the bytes but still gives an acknowledgement it owes.
 */
#include "app/terminal/terminal_output_batcher.h"
#include "tests/support/async_test.h"

#include <gtest/gtest.h>

using zib::TerminalOutputBatcher;

namespace {

// The batcher's callbacks write to the other two members, so it is declared last: built after them
// and destroyed before them.
struct Recorder {
    QList<QByteArray> flushed;
    int releases = 0;
    TerminalOutputBatcher batcher{[this](const QByteArray& b) { flushed << b; }, [this] { ++releases; }};
};

TEST(TerminalOutputBatcher, MergesSmallChunksIntoOneBatchAndAcknowledgesEachOnArrival) {
    Recorder r;
    r.batcher.add(QByteArray(10, 'a'));
    r.batcher.add(QByteArray(10, 'b'));
    EXPECT_EQ(r.releases, 2);
    EXPECT_TRUE(r.flushed.isEmpty());
    ASSERT_TRUE(zibtest::waitUntil([&] { return !r.flushed.isEmpty(); }));
    EXPECT_EQ(r.flushed, QList<QByteArray>{QByteArray(10, 'a') + QByteArray(10, 'b')});
    EXPECT_EQ(r.releases, 2);
}

TEST(TerminalOutputBatcher, WithholdsTheAcknowledgementOnceSixtyFourKibWaitUntilTheFlush) {
    Recorder r;
    r.batcher.add(QByteArray(65'535, 'a'));
    EXPECT_EQ(r.releases, 1);
    // 65,535 + 1 reaches the 65,536 limit exactly, so this chunk's acknowledgement waits for the
    // flush.
    r.batcher.add(QByteArray(1, 'b'));
    EXPECT_EQ(r.releases, 1);
    EXPECT_TRUE(r.flushed.isEmpty());
    ASSERT_TRUE(zibtest::waitUntil([&] { return !r.flushed.isEmpty(); }));
    EXPECT_EQ(r.flushed.size(), 1);
    EXPECT_EQ(r.flushed[0].size(), 65'536);
    EXPECT_EQ(r.releases, 2);
    EXPECT_EQ(r.batcher.peakPendingBytes(), 65'536);
}

TEST(TerminalOutputBatcher, FlushNowHandsOverAtOnceAndAnEmptyFlushReleasesNothingExtra) {
    Recorder r;
    r.batcher.flushNow();
    EXPECT_TRUE(r.flushed.isEmpty());
    EXPECT_EQ(r.releases, 0);
    const QByteArray chunk(100, 'z');
    r.batcher.add(chunk);
    r.batcher.flushNow();
    ASSERT_EQ(r.flushed.size(), 1);
    EXPECT_EQ(r.flushed[0].constData(), chunk.constData()); // a lone chunk is passed on, not copied
    zibtest::drainEvents();
    EXPECT_EQ(r.flushed.size(), 1); // the scheduled flush was cancelled
}

TEST(TerminalOutputBatcher, DisposeDropsPendingBytesAndGivesOnlyAWithheldAcknowledgement) {
    Recorder small;
    small.batcher.add(QByteArray(100, 'a'));
    small.batcher.dispose();
    EXPECT_EQ(small.releases, 1);

    Recorder large;
    large.batcher.add(QByteArray(70'000, 'a'));
    EXPECT_EQ(large.releases, 0);
    large.batcher.dispose();
    EXPECT_EQ(large.releases, 1);
    large.batcher.dispose();
    // Once disposed, the batcher ignores new chunks and does not acknowledge them.
    large.batcher.add("more");
    zibtest::drainEvents();
    EXPECT_TRUE(small.flushed.isEmpty());
    EXPECT_TRUE(large.flushed.isEmpty());
    EXPECT_EQ(large.releases, 1);
}

} // namespace
