/*
 * Checks how the monitor turns connectivity results into calls of its two handlers and into log
 * lines. A test holds the State that the monitor's fake facility also uses: it answers the initial
 * check through checks and sends change events through listeners, where index 0 belongs to the
 * first start and index 1 to the second. An answered check reaches the monitor only when the event
 * loop turns, so answers are followed by drainEvents. A change event is a plain call, and its
 * handlers have run when that call returns. The expected logs are compared as whole lists, so a
 * surplus line fails a test too.
 */
#include "app/signaling/network_monitor_service.h"
#include "tests/app/core/log_tail.h"
#include "tests/app/signaling/fake_connectivity.h"
#include "tests/support/async_test.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>

using namespace zib;
using zibtest::FakeConnectivity;

namespace {

using Kinds = std::vector<ConnectionKind>;
using Calls = std::vector<std::string>;
constexpr auto wifi = ConnectionKind::wifi;
constexpr auto ethernet = ConnectionKind::ethernet;
constexpr auto vpn = ConnectionKind::vpn;
constexpr auto none = ConnectionKind::none;
const QString kSource = QStringLiteral("NetworkMonitor");

// A monitor on a fake facility whose handlers record their calls in order.
class MonitorTest : public ::testing::Test {
protected:
    // The handlers write to the fixture's calls, so one vector shows both which handler ran and in
    // what order. A route change must read as unavailable, then available.
    MonitorTest() {
        monitor->onNetworkAvailable = [this] { calls.push_back("available"); };
        monitor->onNetworkUnavailable = [this] { calls.push_back("unavailable"); };
    }

    // The order matters. The monitor owns the facility, which shares the State, so the monitor
    // goes first and resetting fake can then drop the last reference. The State's destructor fails
    // the unanswered checks, and the drain gives their waiters the loop turn they need to finish.
    ~MonitorTest() override {
        monitor.reset();
        fake.reset();
        zibtest::drainEvents(); // lets unanswered checks end
    }

    // An index without a check throws from at() instead of reading past the vector. The drain
    // resumes the monitor's waiting check, so the answer has taken effect on return.
    void answerCheck(size_t index, const Kinds& kinds) {
        fake->checks.at(index).complete(kinds);
        zibtest::drainEvents();
    }
    // Needs no drain, since the listener runs inside this call. It also works for a subscription
    // that was already cancelled, because the fake keeps its listener.
    void deliver(size_t subscription, const Kinds& kinds) { fake->listeners.at(subscription)(kinds); }
    // Runs the stop to its end. A test that sets an open cancelGate has to spawn the stop itself,
    // or it would wait here for a gate that nobody completes.
    void stop() { zibtest::runAsync(monitor->stopMonitoring()); }
    QStringList logged() const { return log.messages(kSource); }

    zibtest::LogTail log;
    // Declared before monitor, whose initializer hands this pointer to the facility. Members are
    // initialized in declaration order, so swapping the two would pass on a null State.
    std::shared_ptr<FakeConnectivity::State> fake = std::make_shared<FakeConnectivity::State>();
    std::unique_ptr<NetworkMonitorService> monitor =
        std::make_unique<NetworkMonitorService>(std::make_unique<FakeConnectivity>(fake));
    Calls calls;
};

// One row of the table below: how the initial check ends, the events that follow, and the handler
// calls and log lines expected from them. If initial and initialError are both unset, the check
// stays pending while the events arrive.
struct Transition {
    const char* name;
    std::optional<Kinds> initial; // the initial check's answer; none: not answered yet
    const char* initialError;     // or its failure
    std::vector<Kinds> events;
    Calls calls;
    QStringList logged; // after "Started monitoring"
};

// An event is compared with the last known state, by connectedness and by the set of kinds. From
// {wifi} to {ethernet} both sides are connected but the sets differ, so the handlers run as
// unavailable, available. From {wifi, vpn} to {vpn, wifi} the sets are equal and nothing is
// called, though the event is still logged. An empty list counts as disconnected, just like
// {none}.
TEST_F(MonitorTest, ChangeEventsCallTheHandlers) {
    const std::vector<Transition> rows = {
        {"a repeat of the current state calls nothing",
         Kinds{wifi},
         nullptr,
         {{wifi}},
         {},
         {"Initial network state: connected", "Network changed: [wifi] (connected: true)"}},
        {"wifi replaced by ethernet in one event is a route change",
         Kinds{wifi},
         nullptr,
         {{ethernet}},
         {"unavailable", "available"},
         {"Initial network state: connected", "Network changed: [ethernet] (connected: true)",
          "Network route changed, triggering reconnect"}},
        {"a vpn joining wifi is a route change",
         Kinds{wifi},
         nullptr,
         {{wifi, vpn}},
         {"unavailable", "available"},
         {"Initial network state: connected", "Network changed: [wifi, vpn] (connected: true)",
          "Network route changed, triggering reconnect"}},
        {"the same kinds in another order are the same set",
         Kinds{wifi, vpn},
         nullptr,
         {{vpn, wifi}},
         {},
         {"Initial network state: connected", "Network changed: [vpn, wifi] (connected: true)"}},
        {"losing the network",
         Kinds{wifi},
         nullptr,
         {{none}},
         {"unavailable"},
         {"Initial network state: connected", "Network changed: [none] (connected: false)",
          "Network became unavailable"}},
        {"an empty list is disconnected",
         Kinds{ethernet},
         nullptr,
         {{}},
         {"unavailable"},
         {"Initial network state: connected", "Network changed: [] (connected: false)",
          "Network became unavailable"}},
        {"the network coming back",
         Kinds{none},
         nullptr,
         {{ethernet}},
         {"available"},
         {"Initial network state: disconnected", "Network changed: [ethernet] (connected: true)",
          "Network became available"}},
        {"still offline calls nothing",
         Kinds{none},
         nullptr,
         {{none}},
         {},
         {"Initial network state: disconnected", "Network changed: [none] (connected: false)"}},
        {"down and up again, one event each",
         Kinds{wifi},
         nullptr,
         {{none}, {wifi}},
         {"unavailable", "available"},
         {"Initial network state: connected", "Network changed: [none] (connected: false)",
          "Network became unavailable", "Network changed: [wifi] (connected: true)",
          "Network became available"}},
        {"an event before the initial answer compares with connected and no kinds",
         std::nullopt,
         nullptr,
         {{wifi}},
         {"unavailable", "available"},
         {"Network changed: [wifi] (connected: true)", "Network route changed, triggering reconnect"}},
        {"a failed initial check changes nothing",
         std::nullopt,
         "netlink refused",
         {{wifi}},
         {"unavailable", "available"},
         {"Failed to check connectivity: netlink refused", "Network changed: [wifi] (connected: true)",
          "Network route changed, triggering reconnect"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row has its own log tail, facility and monitor, so no state or log line carries
        // over from the row before.
        zibtest::LogTail rowLog;
        auto state = std::make_shared<FakeConnectivity::State>();
        NetworkMonitorService rowMonitor(std::make_unique<FakeConnectivity>(state));
        Calls rowCalls;
        rowMonitor.onNetworkAvailable = [&] { rowCalls.push_back("available"); };
        rowMonitor.onNetworkUnavailable = [&] { rowCalls.push_back("unavailable"); };

        rowMonitor.startMonitoring();
        // The check and the subscription both exist as soon as startMonitoring returns, before the
        // event loop has turned. The two asserts also guard the [0] accesses below.
        ASSERT_EQ(state->checks.size(), 1u);
        ASSERT_EQ(state->listeners.size(), 1u);
        if (row.initial) {
            state->checks[0].complete(*row.initial);
        } else if (row.initialError) {
            state->checks[0].completeError(std::make_exception_ptr(std::runtime_error(row.initialError)));
        }
        // The initial answer must be taken in before the first event. Otherwise the row that
        // repeats {wifi} would compare it with the starting state, connected with no kinds, and
        // see a route change.
        zibtest::drainEvents();
        for (const auto& event : row.events) {
            state->listeners[0](event);
        }

        EXPECT_EQ(rowCalls, row.calls);
        EXPECT_EQ(rowLog.messages(kSource), QStringList{"Started monitoring"} + row.logged);
    }
}

// A second start that was not ignored would show up as two checks, two active subscriptions or a
// second log line.
TEST_F(MonitorTest, SecondStartWhileMonitoringDoesNothing) {
    monitor->startMonitoring();
    monitor->startMonitoring();
    EXPECT_EQ(fake->checks.size(), 1u);
    EXPECT_EQ(fake->activeSubscriptions, 1);
    EXPECT_EQ(logged(), QStringList{"Started monitoring"});
}

TEST_F(MonitorTest, AfterStopLateAnswersAndEventsChangeNothing) {
    monitor->startMonitoring();
    Completer<void> gate;
    // Set before the stop begins, because cancel() copies the gate when it starts and then waits
    // for that copy.
    fake->cancelGate = gate.future();
    auto stopping = spawn(monitor->stopMonitoring());
    zibtest::drainEvents();
    EXPECT_FALSE(stopping.isCompleted()) << "stop waits for the subscription's cancellation";
    EXPECT_FALSE(logged().contains("Stopped monitoring"));

    // Everything that arrives from now on is late.
    answerCheck(0, {none});
    // The subscription is not yet cancelled here, since its cancel() still waits at the gate. The
    // monitor itself has to drop these events from the moment the stop was asked for.
    deliver(0, {none});
    deliver(0, {ethernet});
    fake->errorListeners.at(0)(std::make_exception_ptr(std::runtime_error("stream broke")));
    // Has to come before the await, as the stop cannot finish while the gate is open.
    gate.complete();
    zibtest::await(stopping);

    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(fake->activeSubscriptions, 0);
    EXPECT_EQ(logged(), (QStringList{"Started monitoring", "Stopped monitoring"}));
}

// Late results of the first start arrive after the second start has its own. If the late {none}
// were accepted, the state would be disconnected and the later {ethernet} would call only
// available, not the pair expected here.
TEST_F(MonitorTest, ARestartIgnoresTheEarlierStartsLateResults) {
    monitor->startMonitoring();
    stop();
    monitor->startMonitoring();
    ASSERT_EQ(fake->checks.size(), 2u);
    ASSERT_EQ(fake->listeners.size(), 2u);

    answerCheck(1, {wifi});
    answerCheck(0, {none}); // the first start's answer, after the second's
    deliver(0, {none});     // the first start's subscription
    EXPECT_TRUE(calls.empty());

    // The state is the second start's: connected over wifi.
    deliver(1, {ethernet});
    EXPECT_EQ(calls, (Calls{"unavailable", "available"}));
    EXPECT_EQ(logged(), (QStringList{"Started monitoring", "Stopped monitoring", "Started monitoring",
                                     "Initial network state: connected",
                                     "Network changed: [ethernet] (connected: true)",
                                     "Network route changed, triggering reconnect"}));
}

// The facility throws from subscribe, yet startMonitoring does not pass the exception on. The
// check is still answered and logged, and stopping works without a subscription to cancel.
TEST_F(MonitorTest, WithoutASubscriptionOnlyTheInitialCheckWorks) {
    fake->failSubscribe = true;
    monitor->startMonitoring();
    answerCheck(0, {none});
    stop();
    EXPECT_EQ(logged(), (QStringList{"Started monitoring", "Initial network state: disconnected",
                                     "Stopped monitoring"}));
}

// An error from the stream does not end the monitoring or alter the known state: the following
// {none} is still compared with {wifi} and reported as a loss.
TEST_F(MonitorTest, StreamErrorsAreIgnored) {
    monitor->startMonitoring();
    answerCheck(0, {wifi});
    fake->errorListeners.at(0)(std::make_exception_ptr(std::runtime_error("stream broke")));
    deliver(0, {none});
    EXPECT_EQ(calls, Calls{"unavailable"});
}

TEST_F(MonitorTest, AHandlerMayClearTheHandlersDuringARouteChange) {
    // As the session manager does when it shuts down from inside a handler.
    monitor->onNetworkUnavailable = [this] {
        // The route change continues after this handler returns, and its second half then finds
        // onNetworkAvailable empty and must skip it. The later {none} event likewise has no
        // handler to call, so calls keeps its single entry.
        calls.push_back("unavailable");
        monitor->onNetworkAvailable = nullptr;
        monitor->onNetworkUnavailable = nullptr;
    };
    monitor->startMonitoring();
    answerCheck(0, {wifi});
    deliver(0, {ethernet});
    deliver(0, {none});
    EXPECT_EQ(calls, Calls{"unavailable"});
}

TEST_F(MonitorTest, DestroyedWhileTheInitialCheckIsPending) {
    auto state = std::make_shared<FakeConnectivity::State>();
    auto early = std::make_unique<NetworkMonitorService>(std::make_unique<FakeConnectivity>(state));
    early->startMonitoring();
    // Destroys the monitor without a stop. The subscription was never cancelled, so its destructor
    // lowers the count to 0. The test's own reference keeps the State, and with it the pending
    // check, for the late answer below.
    early.reset();
    EXPECT_EQ(state->activeSubscriptions, 0);
    state->checks.at(0).complete(Kinds{wifi});
    zibtest::drainEvents(); // the check's continuation finds the monitor gone
}

} // namespace
