/*
 * Drives the per-device dispatch queue with scripted steps that write their names into a shared
 * event list. A test queues several dispatches, lets the event loop run, releases held window
 * steps oldest first, and then compares the list, the returned futures and the number of devices
 * that still have a tail. For each message the window step comes first, and the input step follows
 * when it answers false and the session check still passes. A held step keeps its device's chain
 * waiting until the test releases it.
 */
#include "app/session/client_input_queue.h"
#include "tests/support/async_test.h"

#include <deque>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <vector>

using namespace zib;
using zibtest::await;
using zibtest::drainEvents;

namespace {

// How a message's window step answers: at once (taken or not taken), after
// the test releases it, or with a failure.
enum class Window { notTaken, taken, held, fails };

// One queue whose steps record what ran. A window step either answers at once
// (taken or not taken) or waits for the test to release it.
class ClientInputQueueTest : public ::testing::Test {
protected:
    ~ClientInputQueueTest() override {
        for (auto& held : heldWindows) {
            held.complete(false);
        }
        // The resumed steps capture this and write to events, so they have to run while the
        // fixture's members still exist.
        drainEvents();
    }

    // The tag, such as "phone:1", ends up in the events and in the error texts. The bool behind
    // current is read when the queue asks, not here, so it must outlive the dispatch; null stands
    // for a session that is never replaced.
    Future<void> send(const QString& device, const std::string& name, Window window = Window::notTaken,
                      const bool* current = nullptr, bool inputFails = false) {
        const std::string tag = device.toStdString() + ":" + name;
        return queue.dispatch(
            device,
            [this, tag, inputFails] {
                events.push_back("input " + tag);
                // The event is already recorded at this point, so a failing step still counts as
                // having run.
                if (inputFails) {
                    return Future<void>::failed(std::make_exception_ptr(std::runtime_error("input " + tag)));
                }
                return Future<void>::completed();
            },
            [this, tag, window] {
                events.push_back("window " + tag);
                switch (window) {
                case Window::taken:
                    return Future<bool>::completed(true);
                case Window::held:
                    heldWindows.emplace_back();
                    return heldWindows.back().future();
                case Window::fails:
                    return Future<bool>::failed(std::make_exception_ptr(std::runtime_error("window " + tag)));
                case Window::notTaken:
                    break;
                }
                return Future<bool>::completed(false);
            },
            [current] { return current == nullptr || *current; });
    }

    // Completes the oldest held window step that has not been released yet.
    void release(bool taken) {
        // A failed assertion here returns from release() only; the calling test goes on.
        ASSERT_LT(released, heldWindows.size());
        heldWindows[released++].complete(taken);
        // Lets the input step and the next message's window step run before returning, so callers
        // can check events straight away.
        drainEvents();
    }

    ClientInputQueue queue;
    std::vector<std::string> events;
    // Appending to a deque does not move its elements, so earlier completers stay in place while
    // later steps are added.
    std::deque<Completer<bool>> heldWindows;
    // Index of the oldest step not yet released. It only grows, because entries are kept after
    // completion.
    std::size_t released = 0;
};

TEST_F(ClientInputQueueTest, OnePhonesMessagesRunOneAfterTheOtherInArrivalOrder) {
    const QString phone = QStringLiteral("phone");
    auto first = send(phone, "1", Window::held);
    auto second = send(phone, "2", Window::held);
    auto third = send(phone, "3", Window::held);
    drainEvents();
    // Three messages are queued but only one window step has started: the second waits for the
    // whole first message, not just for its own turn to be held.
    EXPECT_EQ(events, (std::vector<std::string>{"window phone:1"}));

    release(false); // not a window command: the input step runs, then the next message
    EXPECT_TRUE(first.isCompleted());
    EXPECT_FALSE(second.isCompleted());
    EXPECT_EQ(events, (std::vector<std::string>{"window phone:1", "input phone:1", "window phone:2"}));

    release(true); // taken by the window service: no input step
    EXPECT_TRUE(second.isCompleted());
    EXPECT_FALSE(third.isCompleted());
    release(false);
    await(third);
    EXPECT_EQ(events, (std::vector<std::string>{"window phone:1", "input phone:1", "window phone:2",
                                                "window phone:3", "input phone:3"}));
    EXPECT_EQ(queue.pendingDevices(), 0u);
}

TEST_F(ClientInputQueueTest, PhonesProceedIndependently) {
    auto slow = send(QStringLiteral("a"), "1", Window::held);
    auto fast = send(QStringLiteral("b"), "1");
    await(fast);
    EXPECT_FALSE(slow.isCompleted());
    EXPECT_EQ(queue.pendingDevices(), 1u); // only "a" still has a tail

    auto later = send(QStringLiteral("b"), "2");
    await(later);
    EXPECT_FALSE(slow.isCompleted());
    release(false);
    await(slow);
    // "input a:1" comes last although "a" was sent first, because both messages of "b" finish
    // while "a" is held.
    EXPECT_EQ(events, (std::vector<std::string>{"window a:1", "window b:1", "input b:1", "window b:2",
                                                "input b:2", "input a:1"}));
    EXPECT_EQ(queue.pendingDevices(), 0u);
}

struct FailureCase {
    const char* name;
    Window window;
    bool inputFails;
    // The what() text expected from the failed dispatch, which also tells which of the two steps
    // failed.
    std::string error;
};

class ClientInputQueueFailure : public ClientInputQueueTest,
                                public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ClientInputQueueFailure, FailsItsOwnDispatchAndTheNextMessageStillRuns) {
    const FailureCase& c = GetParam();
    const QString phone = QStringLiteral("phone");
    auto blocker = send(phone, "0", Window::held); // the failing message waits its turn
    auto failing = send(phone, "1", c.window, nullptr, c.inputFails);
    auto next = send(phone, "2");
    // Taken, so the blocker adds no input event before the failing message gets its turn.
    release(true);

    try {
        await(failing);
        ADD_FAILURE() << "the failing message's dispatch completed";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
    }
    await(next);
    // Only the last event is compared, so one test fits both cases whichever steps the failing
    // message ran.
    EXPECT_EQ(events.back(), "input phone:2");
    EXPECT_EQ(queue.pendingDevices(), 0u);
}

// The case name becomes the suffix of the test name, so it must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(ClientInputQueue, ClientInputQueueFailure,
                         ::testing::Values(FailureCase{"WindowStep", Window::fails, false, "window phone:1"},
                                           FailureCase{"InputStep", Window::notTaken, true, "input phone:1"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClientInputQueueTest, MessageOfAReplacedSessionRunsNeitherStep) {
    const QString phone = QStringLiteral("phone");
    bool current = true;
    auto longOne = send(phone, "1", Window::held);
    auto stale = send(phone, "2", Window::notTaken, &current);
    current = false; // replaced while it waits: asked when its turn comes, not on arrival
    release(false);
    await(stale); // skipped, not failed
    // No "window phone:2" either: the session check comes before the window step.
    EXPECT_EQ(events, (std::vector<std::string>{"window phone:1", "input phone:1"}));
}

TEST_F(ClientInputQueueTest, SessionReplacedDuringTheWindowStepSkipsTheInputStep) {
    bool current = true;
    auto message = send(QStringLiteral("phone"), "1", Window::held, &current);
    // Starts the window step while the session is still current. Otherwise the earlier check would
    // skip the message and the list would be empty.
    drainEvents();
    current = false;
    release(false);
    await(message);
    EXPECT_EQ(events, (std::vector<std::string>{"window phone:1"}));
}

TEST_F(ClientInputQueueTest, TailIsRemovedOnlyWhenThePhonesChainRunsEmpty) {
    const QString phone = QStringLiteral("phone");
    auto first = send(phone, "1", Window::held);
    auto second = send(phone, "2", Window::held);
    // Two waiting messages of one phone count as one device.
    EXPECT_EQ(queue.pendingDevices(), 1u);
    release(false);
    EXPECT_TRUE(first.isCompleted());
    EXPECT_EQ(queue.pendingDevices(), 1u); // the first finished, but the second is still the tail
    release(false);
    await(second);
    EXPECT_EQ(queue.pendingDevices(), 0u);

    auto immediate = send(phone, "3"); // answers without waiting at all
    await(immediate);
    EXPECT_EQ(queue.pendingDevices(), 0u);
}

} // namespace
