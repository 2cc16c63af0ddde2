/*
 * Drives the shared update service over its method channel and compares the order of native calls
 * and log lines with what an initialization or a check should cause. The fixture supplies a reset
 * service, a recording handler on the native end and a log tail that begins before the reset.
 * Tests start operations through service(), script refusals or withheld replies on the handler,
 * and read plugin->calls and logged() once the awaited work is done. The feed variable and the
 * channel registry belong to the whole process, so the fixture puts both back around a test.
 */
#include "app/desktop/auto_update_service.h"
#include "tests/app/core/log_tail.h"
#include "tests/app/desktop/recording_native_handler.h"
#include "tests/support/async_test.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

using namespace zib;
using zibtest::await;
using zibtest::runAsync;

namespace {

const QString kSource = QStringLiteral("AutoUpdate");
const std::string kSetFeed = R"(setFeedURL {"url":"https://zibdev.app/appcast.xml"})";
// 86400 seconds are 24 * 60 * 60, one day.
const std::string kSetInterval = R"(setScheduledCheckInterval {"seconds":86400})";
const std::string kCheck = R"(checkForUpdates {"inBackground":false})";

// A fresh shared service whose channel talks to a recording native plug-in
// (or to nothing), with the feed variable unset.
class AutoUpdateServiceTest : public ::testing::Test {
protected:
    // The registry is emptied before the handler is put in place, because clearing it afterwards
    // would drop that handler too.
    AutoUpdateServiceTest() {
        qunsetenv("ZIB_UPDATE_FEED_URL");
        ChannelRegistry::shared().clear();
        AutoUpdateService::resetForTesting();
        plugin.emplace(AutoUpdateService::kChannel);
    }
    ~AutoUpdateServiceTest() override {
        plugin.reset();
        zibtest::drainEvents();
        ChannelRegistry::shared().clear();
        // The feed test sets this variable, and the environment outlives the fixture.
        qunsetenv("ZIB_UPDATE_FEED_URL");
    }

    AutoUpdateService& service() { return AutoUpdateService::shared(); }
    QStringList logged() const { return log.messages(kSource); }

    zibtest::LogTail log;
    // Optional so that a test can take the native end away midway.
    std::optional<zibtest::RecordingNativeHandler> plugin;
};

TEST_F(AutoUpdateServiceTest, InitializesOnceWithTheFeedThenTheDailySchedule) {
    runAsync(service().initialize());
    // The second call must add neither a native call nor a log line.
    runAsync(service().initialize());

    EXPECT_TRUE(service().initialized());
    EXPECT_EQ(plugin->calls, (std::vector<std::string>{kSetFeed, kSetInterval}));
    EXPECT_EQ(logged(), QStringList{"Initialized with feed: https://zibdev.app/appcast.xml"});
}

TEST_F(AutoUpdateServiceTest, TheFeedVariableIsTrimmedAndBlankMeansTheDefault) {
    const std::pair<const char*, QString> cases[] = {
        {"  https://updates.example.test/feed.xml \n", "https://updates.example.test/feed.xml"},
        {"   ", "https://zibdev.app/appcast.xml"},
        {"", "https://zibdev.app/appcast.xml"},
    };
    for (const auto& [value, feed] : cases) {
        // feedUrl() reads the variable when it is called, so a new value takes effect without a
        // reset.
        qputenv("ZIB_UPDATE_FEED_URL", value);
        EXPECT_EQ(AutoUpdateService::feedUrl(), feed);
    }
    qputenv("ZIB_UPDATE_FEED_URL", " https://updates.example.test/feed.xml");
    runAsync(service().initialize());
    EXPECT_EQ(plugin->calls.front(), R"(setFeedURL {"url":"https://updates.example.test/feed.xml"})");
}

TEST_F(AutoUpdateServiceTest, CheckingFirstInitializesThenChecksInTheForeground) {
    runAsync(service().checkForUpdates());
    // The first check has already initialized the service, so this one adds just kCheck.
    runAsync(service().checkForUpdates());

    EXPECT_EQ(plugin->calls, (std::vector<std::string>{kSetFeed, kSetInterval, kCheck, kCheck}));
    EXPECT_EQ(logged(), (QStringList{"Initialized with feed: https://zibdev.app/appcast.xml",
                                     "Checking for updates...", "Checking for updates..."}));
}

TEST_F(AutoUpdateServiceTest, AFailedInitializationIsRetriedByTheNextCheck) {
    plugin->fail("setFeedURL", "INVALID_FEED_URL", "Update feeds must use https: http://feed.test/");
    runAsync(service().initialize());
    EXPECT_FALSE(service().initialized());
    plugin->fail("checkForUpdates", "CHECK_FAILED", "The update feed answered HTTP 500");
    runAsync(service().checkForUpdates());

    EXPECT_FALSE(service().initialized());
    // The refused feed ends initialization before the schedule, so kSetInterval is missing. The
    // check asks for the feed again and, though that is refused too, still sends kCheck.
    EXPECT_EQ(plugin->calls, (std::vector<std::string>{kSetFeed, kSetFeed, kCheck}));
    EXPECT_EQ(logged(), (QStringList{"Failed to initialize: Update feeds must use https: http://feed.test/",
                                     "Failed to initialize: Update feeds must use https: http://feed.test/",
                                     "Checking for updates...",
                                     "Failed to check for updates: The update feed answered HTTP 500"}));
}

TEST_F(AutoUpdateServiceTest, InitializationsAtOnceShareOne) {
    plugin->hold("setFeedURL");
    auto first = zib::spawn(service().initialize());
    auto second = zib::spawn(service().checkForUpdates());
    // Lets both operations run until they wait for the withheld reply. A single held result then
    // shows that the check joined the running initialization instead of sending a second feed
    // call.
    zibtest::drainEvents();
    ASSERT_EQ(plugin->heldResults.size(), 1u);
    plugin->heldResults.front().success();
    await(first);
    await(second);

    EXPECT_EQ(plugin->calls, (std::vector<std::string>{kSetFeed, kSetInterval, kCheck}));
    EXPECT_EQ(logged(), (QStringList{"Initialized with feed: https://zibdev.app/appcast.xml",
                                     "Checking for updates..."}));
}

TEST_F(AutoUpdateServiceTest, WithoutAPluginOnlyTheFirstFailureIsLogged) {
    plugin.reset();
    runAsync(service().initialize());
    // The check meets the same missing plug-in, yet adds nothing to the log but its own starting
    // line.
    runAsync(service().checkForUpdates());

    EXPECT_FALSE(service().initialized());
    EXPECT_EQ(logged(), (QStringList{"Failed to initialize: No implementation found for method setFeedURL on "
                                     "channel app.zibdev.auto_update",
                                     "Checking for updates..."}));
}

} // namespace
