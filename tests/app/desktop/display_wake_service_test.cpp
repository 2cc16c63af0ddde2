/*
 * Runs a table of eight service operations through the same four situations: an applied reply, a
 * refused or null one, no plug-in, and an error. An Operation holds the call to make, the text the
 * plug-in should record and the log prefixes, so the test bodies contain nothing specific to one
 * operation. run() sends the operation to the shared service, the handler from installPlugIn()
 * records and answers it, and the tests compare calls and logged() with texts built from the
 * table.
 */
#include "app/desktop/display_wake_service.h"
#include "channels/method_channel.h"
#include "tests/app/core/log_tail.h"
#include "tests/support/async_test.h"

#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

using namespace zib;
using zibtest::await;

namespace {

// One operation of the service with what it sends and what it logs.
struct Operation {
    const char* name;
    // Takes the service as a parameter because the table is built before main, while the service
    // is reset for every test.
    std::function<Future<bool>(DisplayWakeService&)> run;
    std::string expectedCall;         // "method arguments" as the plug-in receives it
    std::optional<QString> resultLog; // logged with the raw reply after every reply
    QString failureLog;               // logged with the error text on failure
};

// The marker %1 takes the method name, which method() cuts out of the expected call.
const QString kMissing =
    QStringLiteral("No implementation found for method %1 on channel app.zibdev.display_wake");

// Must stay above the instantiation at the end: objects of one source file are initialized in the
// order of their definitions, and ValuesIn reads this table then.
const std::vector<Operation> kOperations = {
    {"WakeDisplay", [](DisplayWakeService& s) { return s.wakeDisplay(); }, "wakeDisplay null",
     QStringLiteral("Display wake result: "), QStringLiteral("Failed to wake display: ")},
    {"RefreshVideoCapture", [](DisplayWakeService& s) { return s.refreshVideoCapture(); },
     "refreshVideoCapture null", QStringLiteral("Capture refresh queued: "),
     QStringLiteral("Failed to refresh capture: ")},
    {"PauseVideoCapture", [](DisplayWakeService& s) { return s.setVideoCapturePaused(true); },
     R"(setVideoCapturePaused {"paused":true})", std::nullopt,
     QStringLiteral("Failed to set video capture pause: ")},
    {"ResumeVideoCapture", [](DisplayWakeService& s) { return s.setVideoCapturePaused(false); },
     R"(setVideoCapturePaused {"paused":false})", std::nullopt,
     QStringLiteral("Failed to set video capture pause: ")},
    {"EnableSystemAudio", [](DisplayWakeService& s) { return s.setSystemAudioCaptureEnabled(true); },
     R"(setSystemAudioCaptureEnabled {"enabled":true})", std::nullopt,
     QStringLiteral("Failed to set system audio capture: ")},
    {"DisableSystemAudio", [](DisplayWakeService& s) { return s.setSystemAudioCaptureEnabled(false); },
     R"(setSystemAudioCaptureEnabled {"enabled":false})", std::nullopt,
     QStringLiteral("Failed to set system audio capture: ")},
    // The lock prevention switch goes as a bare boolean, not in a map.
    {"PreventAutoLock", [](DisplayWakeService& s) { return s.setPreventAutoLock(true); },
     "setPreventAutoLock true", std::nullopt, QStringLiteral("Failed to set automatic lock prevention: ")},
    {"AllowAutoLock", [](DisplayWakeService& s) { return s.setPreventAutoLock(false); },
     "setPreventAutoLock false", std::nullopt, QStringLiteral("Failed to set automatic lock prevention: ")},
};

// The real channel with a recording plug-in on its native end that answers
// every call with `reply`, or with an error when `errorReply` is set.
class DisplayWakeServiceTest : public ::testing::TestWithParam<Operation> {
protected:
    // Installs no plug-in, so a test that skips installPlugIn() meets a channel without a native
    // end.
    DisplayWakeServiceTest() { DisplayWakeService::resetForTesting(); }
    ~DisplayWakeServiceTest() override {
        ChannelRegistry::shared().clear(); // the handler records into this
        DisplayWakeService::resetForTesting();
    }

    // The handler reads reply and errorReply when a call arrives, so a test may change them after
    // installing it.
    void installPlugIn() {
        // The channel object is a temporary. The handler stays behind in the registry until the
        // destructor clears it.
        MethodChannel(DisplayWakeService::kChannel, ChannelSide::native)
            .setMethodCallHandler([this](const MethodCall& call, const MethodResult& result) {
                calls.push_back(call.method.toStdString() + " " + call.arguments.dump());
                // An error takes precedence, so reply may keep its default of true in the error
                // test.
                if (errorReply) {
                    result.error(QStringLiteral("capture_failed"), QStringLiteral("no capturer"));
                } else {
                    result.success(reply);
                }
            });
    }

    bool run() { return await(GetParam().run(DisplayWakeService::shared())); }
    QStringList logged() const { return log.messages(DisplayWakeService::kLogSource); }
    // Gives an empty list for an operation without resultLog, which must therefore stay silent
    // after a reply. For WakeDisplay and "true" it gives "Display wake result: true".
    QStringList resultLogged(const char* raw) const {
        return GetParam().resultLog ? QStringList{*GetParam().resultLog + raw} : QStringList{};
    }
    // Cuts the expected call at its first space: "setPreventAutoLock true" gives
    // "setPreventAutoLock".
    QString method() const {
        const std::string& call = GetParam().expectedCall;
        return QString::fromStdString(call.substr(0, call.find(' ')));
    }

    std::vector<std::string> calls;
    ChannelValue reply = true;
    bool errorReply = false;
    zibtest::LogTail log;
};

TEST_P(DisplayWakeServiceTest, SendsItsCallAndReportsAnAppliedReply) {
    installPlugIn();
    EXPECT_TRUE(run());
    EXPECT_EQ(calls, std::vector<std::string>{GetParam().expectedCall});
    EXPECT_EQ(logged(), resultLogged("true"));
}

TEST_P(DisplayWakeServiceTest, RefusedOrNullReplyGivesFalse) {
    installPlugIn();
    reply = false;
    EXPECT_FALSE(run());
    // Null is still a reply, not a failure: it is logged under the result prefix, as "null", and
    // counts as not applied.
    reply = nullptr;
    EXPECT_FALSE(run());
    EXPECT_EQ(logged(), resultLogged("false") + resultLogged("null"));
}

TEST_P(DisplayWakeServiceTest, WithoutThePlugInGivesFalseAfterOneLogLine) {
    EXPECT_FALSE(run());
    // For WakeDisplay the line reads "Failed to wake display: No implementation found for method
    // wakeDisplay on channel app.zibdev.display_wake".
    EXPECT_EQ(logged(), QStringList{GetParam().failureLog + kMissing.arg(method())});
}

TEST_P(DisplayWakeServiceTest, ErrorReplyGivesFalseAndIsLogged) {
    installPlugIn();
    errorReply = true;
    EXPECT_FALSE(run());
    // One recorded call shows that an error is not answered with a second attempt.
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_EQ(logged(),
              QStringList{GetParam().failureLog + "PlatformException(capture_failed, no capturer)"});
}

INSTANTIATE_TEST_SUITE_P(DisplayWake, DisplayWakeServiceTest, ::testing::ValuesIn(kOperations),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
