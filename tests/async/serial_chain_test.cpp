/*
 * Checks that a chain runs asynchronous steps strictly in turn, that an error stays with the step
 * that threw it, and that tail() is the future of the last step appended.
 */
#include "async/serial_chain.h"
#include "tests/support/async_test.h"

#include <QCoro/QCoroTimer>
#include <gtest/gtest.h>
#include <stdexcept>
#include <vector>

using namespace zib;
using namespace std::chrono_literals;

namespace {

SerialChain::Step step(std::vector<int>& trace, int id, std::chrono::milliseconds delay, bool fail = false) {
    // The coroutine reads its captures again after the sleep, so the function object must stay
    // alive until the task ends, and trace must too.
    return [&trace, id, delay, fail]() -> QCoro::Task<void> {
        trace.push_back(id);
        co_await QCoro::sleepFor(delay);
        trace.push_back(-id);
        if (fail) {
            throw std::runtime_error("step failed");
        }
    };
}

TEST(SerialChain, StepsRunOneAfterAnotherInAppendOrder) {
    SerialChain chain;
    std::vector<int> trace;
    // The first step sleeps longest: if steps overlapped, 2 would enter the trace before -1.
    chain.append(step(trace, 1, 30ms));
    chain.append(step(trace, 2, 0ms));
    auto last = chain.append(step(trace, 3, 5ms));
    zibtest::await(last);
    EXPECT_EQ(trace, (std::vector<int>{1, -1, 2, -2, 3, -3}));
}

TEST(SerialChain, AFailedStepFailsItsCallerAndTheChainGoesOn) {
    SerialChain chain;
    std::vector<int> trace;
    auto failed = chain.append(step(trace, 1, 1ms, true));
    auto next = chain.append(step(trace, 2, 1ms));
    EXPECT_THROW(zibtest::await(failed), std::runtime_error);
    EXPECT_NO_THROW(zibtest::await(next));
    EXPECT_EQ(trace, (std::vector<int>{1, -1, 2, -2}));
}

TEST(SerialChain, TailIsCompletedWhenEmptyAndTracksTheLastStep) {
    SerialChain chain;
    EXPECT_TRUE(chain.tail().isCompleted());
    std::vector<int> trace;
    auto last = chain.append(step(trace, 1, 10ms));
    EXPECT_TRUE(chain.tail() == last);
    zibtest::await(chain.tail());
}

} // namespace
