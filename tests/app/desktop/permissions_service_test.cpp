/*
 * Checks how PermissionsService turns native answers, missing answers and errors into a permission
 * status, over a real channel. A test scripts the recording plug-in, runs a service call to its
 * end with runAsync, then looks at the value returned, the calls the plug-in saw or the lines
 * logged under the service's source. The service and the channel registry are shared by the whole
 * process, so the fixture starts every test with fresh ones. One parameterized suite covers
 * answers that can be read, the other covers failures.
 */
#include "app/desktop/permissions_service.h"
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

const QString kChannel = QStringLiteral("app.zibdev.permissions");

// The first argument is screen recording, the second accessibility: status(false, true) expects
// only accessibility to be granted.
PermissionsStatus status(bool screenRecording, bool accessibility) {
    return {{"screenRecording", screenRecording}, {"accessibility", accessibility}};
}

// A fresh shared service on the platform backend, whose channel talks to a
// recording native plug-in (or to nothing).
class PermissionsServiceTest : public ::testing::Test {
protected:
    PermissionsServiceTest() {
        // The order matters: the registry is cleared before the plug-in registers, because a later
        // clear would take the new handler away with the old ones.
        ChannelRegistry::shared().clear();
        PermissionsService::resetForTesting();
        plugin.emplace(kChannel);
    }
    ~PermissionsServiceTest() override {
        // Destroying the plug-in takes its handler off the channel first, so events still queued
        // cannot reach a dead object while they are drained.
        plugin.reset();
        zibtest::drainEvents();
        ChannelRegistry::shared().clear();
    }

    PermissionsService& service() { return PermissionsService::shared(); }
    QStringList logged() const { return log.messages(PermissionsService::kLogSource); }

    zibtest::LogTail log;
    std::optional<zibtest::RecordingNativeHandler> plugin;
};

// How the native "checkAll" answer maps to the permissions.
struct CheckAllCase {
    const char* name;
    ChannelValue reply;
    PermissionsStatus expected;
};

class CheckAllAnswer : public PermissionsServiceTest, public ::testing::WithParamInterface<CheckAllCase> {};

TEST_P(CheckAllAnswer, MapsToBothKeys) {
    const CheckAllCase& c = GetParam();
    plugin->answer("checkAll", c.reply);

    EXPECT_EQ(runAsync(service().checkAll()), c.expected);
    // hasAllPermissions sends its own checkAll instead of reusing the last answer, which is why
    // two calls are recorded below. The trailing null is the JSON dump of a call without
    // arguments.
    EXPECT_EQ(runAsync(service().hasAllPermissions()), c.expected == status(true, true));
    EXPECT_EQ(plugin->calls, (std::vector<std::string>{"checkAll null", "checkAll null"}));
    EXPECT_TRUE(logged().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Permissions, CheckAllAnswer,
    ::testing::Values(
        CheckAllCase{"BothGranted", {{"screenRecording", true}, {"accessibility", true}}, status(true, true)},
        CheckAllCase{"ScreenKeyMissing", {{"accessibility", true}}, status(false, true)},
        CheckAllCase{
            "OnlyScreen", {{"screenRecording", true}, {"accessibility", false}}, status(true, false)},
        CheckAllCase{
            "NullValue", {{"screenRecording", true}, {"accessibility", nullptr}}, status(true, false)},
        CheckAllCase{"ExtraKeysIgnored",
                     {{"screenRecording", true}, {"accessibility", true}, {"camera", true}},
                     status(true, true)},
        CheckAllCase{"NoAnswer", nullptr, status(false, false)}),
    [](const auto& info) { return info.param.name; });

TEST_F(PermissionsServiceTest, AccessibilityCheckAndRequestsCallTheirNativeMethods) {
    plugin->answer("checkAccessibility", true);
    EXPECT_TRUE(runAsync(service().checkAccessibility()));
    // A null answer reads as false and is not a failure, so the log stays empty here.
    plugin->answer("checkAccessibility", nullptr);
    EXPECT_FALSE(runAsync(service().checkAccessibility()));
    // The answer is a string, which a check would reject. A request discards it, so nothing is
    // logged.
    plugin->answer("requestAccessibility", "ignored");
    runAsync(service().requestAccessibility());
    runAsync(service().requestScreenRecording());

    EXPECT_EQ(plugin->calls,
              (std::vector<std::string>{"checkAccessibility null", "checkAccessibility null",
                                        "requestAccessibility null", "requestScreenRecording null"}));
    EXPECT_TRUE(logged().isEmpty());
}

// Every operation swallows its failure, logs it and answers "not granted".
struct FailureCase {
    const char* name;
    bool plugin;        // false: no native plug-in registered
    ChannelValue reply; // the answer of every method when no error is scripted
    QString errorMessage;
    QStringList logged;
};

class PermissionsFailure : public PermissionsServiceTest,
                           public ::testing::WithParamInterface<FailureCase> {};

TEST_P(PermissionsFailure, IsLoggedAndReadsAsNotGranted) {
    const FailureCase& c = GetParam();
    const QStringList methods = {"checkAll", "checkAccessibility", "requestAccessibility",
                                 "requestScreenRecording"};
    // Without the handler the channel has nobody at its native end, and calls fail as
    // unimplemented.
    if (!c.plugin) {
        plugin.reset();
    }
    for (const QString& method : methods) {
        // A scripted error wins over the reply. An empty errorMessage means the case tests the
        // reply itself.
        if (plugin && !c.errorMessage.isEmpty()) {
            plugin->fail(method, "DENIED", c.errorMessage);
        } else if (plugin) {
            plugin->answer(method, c.reply);
        }
    }

    // The expected log follows this call order. hasAllPermissions goes through checkAll, so a
    // platform error logs "checkAll failed" twice before the accessibility line, five lines in
    // all.
    EXPECT_EQ(runAsync(service().checkAll()), status(false, false));
    EXPECT_FALSE(runAsync(service().hasAllPermissions()));
    EXPECT_FALSE(runAsync(service().checkAccessibility()));
    runAsync(service().requestAccessibility());
    runAsync(service().requestScreenRecording());

    EXPECT_EQ(logged(), c.logged);
}

const QString kMissing =
    QStringLiteral("No implementation found for method %1 on channel app.zibdev.permissions");

INSTANTIATE_TEST_SUITE_P(
    Permissions, PermissionsFailure,
    ::testing::Values(
        // A missing plug-in is logged once and not asked again.
        FailureCase{"NoNativePlugin", false, nullptr, {}, {"checkAll failed: " + kMissing.arg("checkAll")}},
        // A platform error is logged with its message alone.
        FailureCase{"PlatformError",
                    true,
                    nullptr,
                    "not allowed",
                    {"checkAll failed: not allowed", "checkAll failed: not allowed",
                     "checkAccessibility failed: not allowed", "requestAccessibility failed: not allowed",
                     "requestScreenRecording failed: not allowed"}},
        // Answers of the wrong shape are failures, not grants; requests ignore
        // their answers.
        FailureCase{"MalformedAnswers",
                    true,
                    "yes",
                    {},
                    {"checkAll failed: Expected a map from checkAll, got \"yes\"",
                     "checkAll failed: Expected a map from checkAll, got \"yes\"",
                     "checkAccessibility failed: Expected a bool for checkAccessibility, got \"yes\""}}),
    [](const auto& info) { return info.param.name; });

// A number is not taken for a truth value: 1 fails the whole answer, so accessibility reads as
// false too although it came as true. A null value, by contrast, only turns its own key off and
// logs nothing.
TEST_F(PermissionsServiceTest, ANonBoolPermissionValueIsAFailure) {
    plugin->answer("checkAll", {{"screenRecording", 1}, {"accessibility", true}});

    EXPECT_EQ(runAsync(service().checkAll()), status(false, false));
    EXPECT_EQ(logged(), QStringList{"checkAll failed: Expected a bool for screenRecording, got 1"});
}

} // namespace
