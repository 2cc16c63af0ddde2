/*
 * Checks how the shared service turns native replies into plain booleans and log lines. Each test
 * scripts the recording plug-in, runs service calls to their end, and compares the results with
 * the log and, in some tests, the recorded calls. The service is one shared instance that keeps
 * state between calls, so the fixture resets it and clears the channel registry before each test.
 */
#include "app/desktop/launch_at_login_service.h"
#include "tests/app/core/log_tail.h"
#include "tests/app/desktop/recording_native_handler.h"
#include "tests/support/async_test.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

using namespace zib;
using zibtest::runAsync;

namespace {

const QString kSource = QStringLiteral("LaunchAtLogin");

// A fresh shared service whose channel talks to a recording native plug-in
// (or to nothing).
class LaunchAtLoginServiceTest : public ::testing::Test {
protected:
    LaunchAtLoginServiceTest() {
        ChannelRegistry::shared().clear();
        // The service remembers that the plug-in was missing, so without this reset an earlier
        // test could make it answer false here without asking the channel.
        LaunchAtLoginService::resetForTesting();
        plugin.emplace(LaunchAtLoginService::kChannel);
    }
    ~LaunchAtLoginServiceTest() override {
        // Members are destroyed only after this body, so the plug-in is ended by hand to have it
        // gone before events are drained and the registry is cleared.
        plugin.reset();
        zibtest::drainEvents();
        ChannelRegistry::shared().clear();
    }

    LaunchAtLoginService& service() { return LaunchAtLoginService::shared(); }
    QStringList logged() const { return log.messages(kSource); }

    zibtest::LogTail log;
    std::optional<zibtest::RecordingNativeHandler> plugin;
};

TEST_F(LaunchAtLoginServiceTest, OnlyATrueAnswerIsTrue) {
    // The text "true" and the number 1 do not equal the boolean true, so `answer == true` holds
    // for the first entry only.
    const ChannelValue answers[] = {true, false, nullptr, "true", 1};
    for (const ChannelValue& answer : answers) {
        SCOPED_TRACE(answer.dump());
        plugin->answer("isSupported", answer);
        plugin->answer("isEnabled", answer);
        EXPECT_EQ(runAsync(service().isSupported()), answer == true);
        EXPECT_EQ(runAsync(service().isEnabled()), answer == true);
    }
    // Two calls for each of five answers make 10, so no result is cached and an unsupported answer
    // does not keep isEnabled from asking.
    EXPECT_EQ(plugin->calls.size(), 2 * std::size(answers));
    EXPECT_EQ(plugin->calls.front(), "isSupported null");
    EXPECT_TRUE(logged().isEmpty());
}

TEST_F(LaunchAtLoginServiceTest, SetEnabledLogsWhatTheNativeSideAnswered) {
    plugin->answer("setEnabled", true);
    EXPECT_TRUE(runAsync(service().setEnabled(true)));
    // The result is success, not the new state: switching off with the answer true still gives
    // true.
    EXPECT_TRUE(runAsync(service().setEnabled(false)));
    plugin->answer("setEnabled", nullptr);
    EXPECT_FALSE(runAsync(service().setEnabled(true)));
    plugin->answer("setEnabled", false);
    EXPECT_FALSE(runAsync(service().setEnabled(false)));

    EXPECT_EQ(plugin->calls,
              (std::vector<std::string>{"setEnabled {\"enabled\":true}", "setEnabled {\"enabled\":false}",
                                        "setEnabled {\"enabled\":true}", "setEnabled {\"enabled\":false}"}));
    EXPECT_EQ(logged(), (QStringList{"Set enabled=true, success=true", "Set enabled=false, success=true",
                                     "Set enabled=true, success=false", "Set enabled=false, success=false"}));
}

TEST_F(LaunchAtLoginServiceTest, PlatformErrorsAreLoggedWithTheirMessage) {
    // Unlike a missing plug-in, an error does not stop later calls: all three log their own line,
    // with the message but not the code ERR.
    for (const QString method : {"isSupported", "isEnabled", "setEnabled"}) {
        plugin->fail(method, "ERR", "no session");
    }
    EXPECT_FALSE(runAsync(service().isSupported()));
    EXPECT_FALSE(runAsync(service().isEnabled()));
    EXPECT_FALSE(runAsync(service().setEnabled(true)));

    EXPECT_EQ(logged(),
              (QStringList{"Failed to check support: no session", "Failed to check status: no session",
                           "Failed to set enabled: no session"}));
}

TEST_F(LaunchAtLoginServiceTest, AMissingPluginIsLoggedOnceAndNotAskedAgain) {
    plugin.reset();
    EXPECT_FALSE(runAsync(service().isSupported()));
    EXPECT_FALSE(runAsync(service().isEnabled()));
    EXPECT_FALSE(runAsync(service().setEnabled(true)));

    // Only the first call leaves a line; the other two return false silently.
    EXPECT_EQ(logged(),
              QStringList{"Failed to check support: No implementation found for method isSupported on "
                          "channel app.zibdev.launch_at_login"});
}

} // namespace
