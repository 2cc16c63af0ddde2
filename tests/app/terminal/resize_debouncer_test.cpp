/*
 * Checks that a burst of resize requests ends in one call with the last size, made after a delay
 * or, at the latest, after a maximum wait. flushNow() applies a pending size without the timers.
 */
#include "app/terminal/resize_debouncer.h"
#include "tests/support/async_test.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using zib::ResizeDebouncer;

namespace {

using Sizes = std::vector<std::pair<int, int>>;

// The timers are given lengths that make the order of events certain without
// depending on how fast the machine is: one of them never fires in the test.
struct Recorder {
    Recorder(std::chrono::milliseconds delay, std::chrono::milliseconds maximumWait)
        : debouncer(delay, maximumWait, [this](int rows, int cols) {
            applied.push_back({rows, cols});
        }) {}
    // Declared before the debouncer, whose callback writes to it, so it also outlives it.
    Sizes applied;
    ResizeDebouncer debouncer;
};

TEST(ResizeDebouncer, BurstIsAppliedOnceWithTheLastSizeWhenTheMaximumWaitEnds) {
    // Only the maximum wait can end here. Its timer needs the event loop, so all five requests
    // come first and the last asks for 24 + 4 = 28 rows.
    Recorder r(1h, 0ms);
    for (int i = 0; i < 5; ++i) {
        r.debouncer.enqueue(24 + i, 80);
    }
    ASSERT_TRUE(zibtest::waitUntil([&] { return !r.applied.empty(); }));
    zibtest::drainEvents();
    EXPECT_EQ(r.applied, (Sizes{{28, 80}}));
}

TEST(ResizeDebouncer, SingleRequestIsAppliedAfterTheDelay) {
    Recorder r(0ms, 1h);
    r.debouncer.enqueue(30, 100);
    // Even a delay of zero does not apply the size inside enqueue().
    EXPECT_TRUE(r.applied.empty());
    ASSERT_TRUE(zibtest::waitUntil([&] { return !r.applied.empty(); }));
    EXPECT_EQ(r.applied, (Sizes{{30, 100}}));
}

TEST(ResizeDebouncer, IgnoresRepeatsButReappliesASizeChangedInBetween) {
    Recorder r(1h, 1h);
    r.debouncer.enqueue(24, 80);
    r.debouncer.flushNow();
    r.debouncer.enqueue(24, 80); // equal to the last applied
    r.debouncer.flushNow();
    EXPECT_EQ(r.applied, (Sizes{{24, 80}}));

    r.debouncer.enqueue(30, 100);
    r.debouncer.enqueue(24, 80);
    r.debouncer.flushNow();
    EXPECT_EQ(r.applied, (Sizes{{24, 80}, {24, 80}}));
}

TEST(ResizeDebouncer, RequestsAfterDisposeDoNothing) {
    // With both timers at zero, draining the events would apply 10 x 10 if dispose() had not
    // cancelled it.
    Recorder r(0ms, 0ms);
    r.debouncer.enqueue(10, 10);
    r.debouncer.dispose();
    r.debouncer.enqueue(20, 20);
    r.debouncer.flushNow();
    zibtest::drainEvents();
    EXPECT_TRUE(r.applied.empty());
}

} // namespace
