/*
 * Exercises the path from a Completer through its Future to whoever waits on it: a coroutine, a
 * callback, a spawned task or a cancellable wait. A test keeps the completing end, hands the
 * future on, settles it and checks what came out. Callbacks run from the event loop, so a check on
 * a side effect drains events first. In the cancellation tests a CancelSource competes with the
 * result, and whichever comes first decides the outcome.
 */
#include "async/cancellation.h"
#include "async/future.h"
#include "tests/support/async_test.h"

#include <QThread>
#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace zib;
using zibtest::runAsync;

namespace {

QCoro::Task<int> awaitValue(Future<int> future) {
    co_return co_await future;
}

TEST(Future, AwaitersBeforeAndAfterCompletionAllGetTheValue) {
    Completer<int> completer;
    // No value exists yet, so early has to wait for complete(7), whereas late awaits a future that
    // already holds 7.
    auto early = spawn(awaitValue(completer.future()));
    EXPECT_FALSE(early.isCompleted());
    completer.complete(7);
    auto late = spawn(awaitValue(completer.future()));
    EXPECT_EQ(zibtest::await(early), 7);
    EXPECT_EQ(zibtest::await(late), 7);
}

TEST(Future, ErrorReachesEveryAwaiter) {
    Completer<int> completer;
    completer.completeError(std::make_exception_ptr(std::runtime_error("boom")));
    EXPECT_THROW(runAsync(awaitValue(completer.future())), std::runtime_error);
    EXPECT_THROW(runAsync(awaitValue(completer.future())), std::runtime_error);
}

TEST(Future, OnlyTheFirstCompletionCounts) {
    Completer<int> completer;
    EXPECT_TRUE(completer.complete(1));
    // The return value tells whether this call settled the future: with 1 already stored, both
    // later attempts give false.
    EXPECT_FALSE(completer.complete(2));
    EXPECT_FALSE(completer.completeError(std::make_exception_ptr(std::runtime_error("late"))));
    EXPECT_EQ(completer.future().result(), 1);
}

TEST(Future, WaitersResumeOnALaterTurnNotInsideComplete) {
    Completer<void> completer;
    bool resumed = false;
    completer.future().onComplete([&] { resumed = true; });
    completer.complete();
    EXPECT_FALSE(resumed);
    zibtest::drainEvents();
    EXPECT_TRUE(resumed);
}

TEST(Future, CompletionFromAnotherThreadResumesOnTheMainThread) {
    Completer<int> completer;
    QThread* resumedOn = nullptr;
    completer.future().onComplete([&] { resumedOn = QThread::currentThread(); });
    // The lambda completes its own copy of the completer, yet the 3 arrives through the test's
    // copy, because copies share one state.
    std::thread worker([completer]() mutable { completer.complete(3); });
    worker.join();
    EXPECT_EQ(zibtest::await(completer.future()), 3);
    zibtest::drainEvents();
    EXPECT_EQ(resumedOn, QCoreApplication::instance()->thread());
}

TEST(Future, CompletedFutureIsReadyAtOnce) {
    EXPECT_TRUE(Future<void>::completed().isCompleted());
    EXPECT_EQ(Future<int>::completed(5).result(), 5);
}

TEST(Spawn, KeepsATaskRunningWhenNobodyHoldsItsFuture) {
    Completer<void> gate;
    bool finished = false;
    // Gate and flag are parameters, not captures: the lambda object dies with this statement,
    // while parameters live on in the coroutine frame.
    spawn([](Future<void> gate, bool& finished) -> QCoro::Task<void> {
        co_await gate;
        finished = true;
    }(gate.future(), finished));
    gate.complete();
    zibtest::drainEvents();
    EXPECT_TRUE(finished);
}

TEST(Spawn, CarriesTheTaskError) {
    auto future = spawn([]() -> QCoro::Task<int> {
        // The co_await makes the lambda a coroutine; without it the exception would leave the call
        // before spawn had a task.
        co_await Future<void>::completed();
        throw std::logic_error("bad");
    }());
    EXPECT_THROW(zibtest::await(future), std::logic_error);
}

TEST(Cancellation, CancelResumesTheWaiterWithOperationCancelled) {
    Completer<int> never;
    CancelSource source;
    auto waiting = withCancellation(never.future(), source.token());
    zibtest::drainEvents();
    EXPECT_FALSE(waiting.isCompleted());
    source.cancel();
    EXPECT_THROW(zibtest::await(waiting), OperationCancelled);
    never.complete(1); // a late result is dropped
    zibtest::drainEvents();
}

TEST(Cancellation, ResultBeforeCancelWins) {
    Completer<int> completer;
    CancelSource source;
    auto waiting = withCancellation(completer.future(), source.token());
    completer.complete(4);
    EXPECT_EQ(zibtest::await(waiting), 4);
    source.cancel();
    zibtest::drainEvents();
    EXPECT_EQ(waiting.result(), 4);
}

TEST(Cancellation, AlreadyCancelledTokenFailsAtOnceAndDefaultTokenNever) {
    CancelSource source;
    source.cancel();
    // The future already holds 1, but a cancelled token takes precedence.
    EXPECT_THROW(withCancellation(Future<int>::completed(1), source.token()).result(), OperationCancelled);
    EXPECT_FALSE(CancelToken().isCancelled());
}

} // namespace
