/*
 * Tests the shared cursor service in both directions of its channel. Reports enter through
 * report(), which calls from the native side, and end in the callback that a test has set or in
 * the log. Start and stop requests leave through service() and are recorded by the monitor, which
 * can refuse them, withhold its reply or be removed. The callbacks write into the fixture, so the
 * service has to be reset before the fixture's members go away.
 */
#include "app/desktop/cursor_service.h"
#include "tests/app/core/log_tail.h"
#include "tests/app/desktop/recording_native_handler.h"
#include "tests/support/async_test.h"

#include <gtest/gtest.h>
#include <optional>
#include <vector>

using namespace zib;
using zibtest::await;
using zibtest::runAsync;

namespace {

const QString kChannel = QStringLiteral("app.zibdev.cursor_monitor");
// The call carries no arguments, which the record shows as the JSON text null.
const std::string kStart = "startMonitoring null";
const std::string kStop = "stopMonitoring null";

// The hash is a negative 64-bit integer far beyond 2^53 in size, so a detour through a double
// would lose its last digits.
const ChannelValue kCursor = {
    {"imageData", "iVBORw0KGgo="},   {"hotSpotX", 4.0}, {"hotSpotY", 2.5}, {"width", 16.0}, {"height", 24.0},
    {"hash", -7046029254386353131LL}};

// A fresh shared service whose channel talks to a recording native monitor
// (or to nothing, for the tests that remove it).
class CursorServiceTest : public ::testing::Test {
protected:
    // Clearing comes first because it would also drop whatever the later steps register on the
    // channel.
    CursorServiceTest() {
        ChannelRegistry::shared().clear();
        CursorService::resetForTesting();
        monitor.emplace(kChannel);
    }
    // The reset comes first so that the service lets go of callbacks that capture this fixture.
    // Draining then runs what is still queued while log and received exist.
    ~CursorServiceTest() override {
        CursorService::resetForTesting();
        monitor.reset();
        zibtest::drainEvents();
        ChannelRegistry::shared().clear();
    }

    CursorService& service() { return CursorService::shared(); }
    QStringList logged() const { return log.messages(CursorService::kLogSource); }

    // Calls the application logic from the native side, as the monitor does.
    void report(const QString& method, ChannelValue arguments) {
        // Made for the native side, the channel object sends toward the application. runAsync
        // passes a failed reply on as an exception, which the test of unknown methods relies on.
        const MethodChannel native(kChannel, ChannelSide::native);
        runAsync(native.invokeMethod(method, std::move(arguments)));
    }

    zibtest::LogTail log;
    std::optional<zibtest::RecordingNativeHandler> monitor;
    std::vector<ChannelValue> received;
};

TEST_F(CursorServiceTest, ReportsReachTheCallbackUnchangedAndAreDroppedWithoutOne) {
    report("onCursorChanged", kCursor); // no callback yet
    service().setCursorChangeCallback([this](const ChannelValue& data) { received.push_back(data); });
    report("onCursorChanged", kCursor);
    service().setCursorChangeCallback({});
    report("onCursorChanged", kCursor);

    // Of the three reports, just the second arrives: the first comes before a callback is set and
    // the third after it was replaced by an empty one.
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], kCursor);
    // JSON equality compares an integer with a real by value, so the comparison above would not
    // notice a hash that had become a real.
    EXPECT_TRUE(received[0]["hash"].is_number_integer());
    EXPECT_TRUE(logged().isEmpty());
}

TEST_F(CursorServiceTest, MalformedReportsAndUnknownMethodsAreLoggedAndNotDelivered) {
    service().setCursorChangeCallback([this](const ChannelValue& data) { received.push_back(data); });
    // An array and a null both lack the expected map, and both are answered normally: the fault is
    // logged, not sent back to the native side.
    report("onCursorChanged", ChannelValue::array({1, 2}));
    report("onCursorChanged", nullptr);
    // An unknown method is logged as well, but its caller also gets a not-implemented reply.
    EXPECT_THROW(report("onCursorMoved", kCursor), MethodNotImplementedException);

    EXPECT_TRUE(received.empty());
    EXPECT_EQ(logged(), (QStringList{"Invalid cursor data format", "Invalid cursor data format",
                                     "Unknown method: onCursorMoved"}));
}

TEST_F(CursorServiceTest, StartsOnceAndStopsOnlyWhatRuns) {
    await(service().stopMonitoring()); // idle: nothing to stop
    await(service().startMonitoring());
    EXPECT_TRUE(service().isMonitoring());
    // A start while monitoring logs "Already monitoring" and sends nothing, so the monitor sees
    // one start for two requests.
    await(service().startMonitoring());
    await(service().stopMonitoring());
    EXPECT_FALSE(service().isMonitoring());
    await(service().stopMonitoring());

    EXPECT_EQ(monitor->calls, (std::vector<std::string>{kStart, kStop}));
    EXPECT_EQ(logged(),
              (QStringList{"Started cursor monitoring", "Already monitoring", "Stopped cursor monitoring"}));
}

// A start or stop the native side refuses, or that nothing answers, is logged
// and leaves the state as it was.
struct FailureCase {
    // Becomes part of the test's name, so it may hold letters, digits and underscores but no
    // spaces.
    const char* name;
    bool plugin; // false: no native monitor registered
    // Read when plugin is true: true refuses the stop, false refuses the start.
    bool stopFails;
    // The lines of both rounds together, in order.
    QStringList logged;
    bool monitoringAfter;
};

class CursorFailure : public CursorServiceTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(CursorFailure, IsLoggedAndKeepsTheState) {
    const FailureCase& c = GetParam();
    if (!c.plugin) {
        monitor.reset();
    } else if (c.stopFails) {
        monitor->fail("stopMonitoring", "BUSY", "timer gone");
    } else {
        monitor->fail("startMonitoring", "BUSY", "no cursor");
    }
    // Twice: a refusal is asked again, a missing monitor is not.
    for (int round = 0; round < 2; ++round) {
        await(service().startMonitoring());
        await(service().stopMonitoring());
    }

    EXPECT_EQ(logged(), c.logged);
    EXPECT_EQ(service().isMonitoring(), c.monitoringAfter);
}

// The lists follow from two rounds of start and stop. Without a monitor the first start logs one
// line, the second stays silent and the stops find nothing running. A refused start logs once a
// round, giving two lines, again with idle stops. A refused stop leaves monitoring on, so round
// one logs a start and a failed stop, and round two logs "Already monitoring" and another failed
// stop.
INSTANTIATE_TEST_SUITE_P(
    Cursor, CursorFailure,
    ::testing::Values(
        FailureCase{"NoNativeMonitor",
                    false,
                    false,
                    {"Failed to start monitoring: No implementation found for method startMonitoring on "
                     "channel app.zibdev.cursor_monitor"},
                    false},
        FailureCase{"StartRefused",
                    true,
                    false,
                    {"Failed to start monitoring: PlatformException(BUSY, no cursor)",
                     "Failed to start monitoring: PlatformException(BUSY, no cursor)"},
                    false},
        FailureCase{"StopRefused",
                    true,
                    true,
                    {"Started cursor monitoring", "Failed to stop monitoring: PlatformException(BUSY, timer gone)",
                     "Already monitoring", "Failed to stop monitoring: PlatformException(BUSY, timer gone)"},
                    true}),
    [](const auto& info) { return info.param.name; });

TEST_F(CursorServiceTest, AStopAskedDuringAStartStopsWhatTheStartBegan) {
    monitor->hold("startMonitoring");
    auto started = service().startMonitoring();
    auto again = service().startMonitoring();
    auto stopped = service().stopMonitoring();
    zibtest::drainEvents();
    // One held result for two starts shows that the second waits for the first. It also guards the
    // index below.
    ASSERT_EQ(monitor->heldResults.size(), 1u);
    monitor->heldResults[0].success();
    await(stopped);

    // The stop was asked before the start had its answer. Had it judged the state at once, it
    // would have found nothing running and kStop would be missing.
    EXPECT_EQ(monitor->calls, (std::vector<std::string>{kStart, kStop}));
    EXPECT_FALSE(service().isMonitoring());
    EXPECT_EQ(logged(),
              (QStringList{"Started cursor monitoring", "Already monitoring", "Stopped cursor monitoring"}));
}

TEST_F(CursorServiceTest, AResetServiceTakesOverTheChannel) {
    service().setCursorChangeCallback([this](const ChannelValue&) { received.push_back("old"); });
    // The registry is not cleared here, so the new service has to replace the old one's handler on
    // the same channel. A single "new" entry shows that the old callback is gone.
    CursorService::resetForTesting();
    service().setCursorChangeCallback([this](const ChannelValue&) { received.push_back("new"); });
    report("onCursorChanged", kCursor);

    EXPECT_EQ(received, std::vector<ChannelValue>{"new"});
    EXPECT_FALSE(service().isMonitoring());
}

} // namespace
