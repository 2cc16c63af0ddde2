/*
 * Tests the window backend and the service above it against the real channel, with a recording
 * plug-in or nothing at the native end. The first half runs one backend operation per case and
 * compares the arguments sent, the decoded reply and the log; malformed replies must throw. The
 * second half drives the service, whose operations return nothing to wait for, so it follows them
 * through their log lines and the messages handed to the sink. Both fixtures clear the shared
 * channel registry before and after each test, since it outlives them.
 */
#include "app/core/errors.h"
#include "app/desktop/backends/method_channel_window_backend.h"
#include "app/desktop/window_manager_service.h"
#include "tests/app/core/log_tail.h"
#include "tests/app/desktop/recording_native_handler.h"
#include "tests/support/async_test.h"

#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

using namespace zib;
using zibtest::await;

namespace {

// The recording plug-in must listen on the very channel the backend calls, or no call would be
// recorded.
const QString kChannel = QStringLiteral("app.zibdev.window_manager");
const QString kSource = QStringLiteral("Window");

// One backend operation: what the plug-in receives, what it answers, and the
// result the backend reads from that answer.
struct ChannelCase {
    const char* name;
    std::function<Future<std::string>(MethodChannelWindowBackend&)> run;
    std::vector<std::string> calls; // "method arguments" as the plug-in receives them
    // Without a value no answer is scripted, which differs from ChannelValue(), a scripted null
    // reply.
    std::optional<ChannelValue> reply;
    std::string result;
    QStringList logged = {};
};

// Flattens a snapshot to its windows as JSON plus the focused id; an empty one gives "[] focused
// none". The future is taken by value so that the coroutine owns it while suspended; a reference
// could dangle.
QCoro::Task<std::string> describe(Future<protocol::WindowSnapshot> loading) {
    const protocol::WindowSnapshot snapshot = co_await loading;
    nlohmann::ordered_json windows = nlohmann::ordered_json::array();
    for (const auto& window : snapshot.windows) {
        windows.push_back(window.toJson());
    }
    co_return windows.dump() + " focused " + snapshot.focusedWindowId.value_or("none");
}

QCoro::Task<std::string> describe(Future<bool> answer) {
    const bool value = co_await answer;
    co_return value ? "true" : "false";
}

QCoro::Task<std::string> describe(Future<std::optional<protocol::WindowIconData>> loading) {
    const auto icon = co_await loading;
    co_return icon ? icon->toJson().dump() : "none";
}

QCoro::Task<std::string> describe(Future<void> sending) {
    co_await sending;
    co_return "done";
}

// The future's type picks the describe overload, and spawn turns the resulting task into the
// Future that ChannelCase::run returns. An operation with a new result type needs its own
// overload.
template <typename T>
Future<std::string> described(Future<T> future) {
    return spawn(describe(std::move(future)));
}

// The outer braces around the record make a list of one window. The bounds mix whole numbers and
// fractions on purpose: y is 0 here and must come out as 0.0, and isWatched is left out and must
// come out as false.
const ChannelValue kWindowsReply = {{"windows",
                                     {{{"id", "42"},
                                       {"title", "Notes"},
                                       {"appName", "Editor"},
                                       {"isOnStreamingDisplay", false},
                                       {"bounds", {{"x", 1.25}, {"y", 0}, {"width", 0.5}, {"height", 1}}},
                                       {"iconHash", "ab"}}}},
                                    {"focusedWindowId", "42"}};

// The backend on the real channel, with a recording plug-in at its native end.
class ChannelBackendTest : public ::testing::Test {
protected:
    // The backend member is built before this body runs, so the registry is cleared and the
    // plug-in attached only after the backend exists.
    ChannelBackendTest() {
        ChannelRegistry::shared().clear();
        plugIn.emplace(kChannel);
    }
    ~ChannelBackendTest() override {
        // Left to member destruction, the plug-in would end after the registry was cleared,
        // because members go after this body.
        plugIn.reset();
        ChannelRegistry::shared().clear();
    }

    std::optional<zibtest::RecordingNativeHandler> plugIn;
    MethodChannelWindowBackend backend;
    zibtest::LogTail log;
};

class ChannelBackend : public ChannelBackendTest, public ::testing::WithParamInterface<ChannelCase> {};

TEST_P(ChannelBackend, SendsTheCallAndReadsTheReply) {
    const ChannelCase& c = GetParam();
    if (c.reply) {
        // The method name is the recorded call up to its first space, so "focusWindow {"id":"42"}"
        // scripts the answer for focusWindow. A case with a reply must therefore list a call;
        // at(0) throws if it does not.
        const std::string& call = c.calls.at(0);
        plugIn->answer(QString::fromStdString(call.substr(0, call.find(' '))), *c.reply);
    }
    EXPECT_EQ(await(c.run(backend)), c.result);
    // Comparing the whole list also catches extra calls, and an empty list proves that the
    // operation never reached the channel.
    EXPECT_EQ(plugIn->calls, c.calls);
    EXPECT_EQ(log.messages(kSource), c.logged);
}

// Arguments are expected with their keys in alphabetical order, while windows and icons keep the
// order in which toJson writes them. A null reply reads as an empty list, false or no icon,
// depending on the operation. A display id is text on the C++ side but crosses as an integer; no
// id, or text such as "display-A", is only logged and nothing is sent. Case names become part of
// the test names, so they must be unique and hold no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    WindowManager, ChannelBackend,
    ::testing::Values(
        ChannelCase{
            "GetWindows",
            [](auto& b) { return described(b.getWindows()); },
            {"getWindows null"},
            kWindowsReply,
            R"([{"id":"42","title":"Notes","appName":"Editor","isOnStreamingDisplay":false,)"
            R"("bounds":{"x":1.25,"y":0.0,"width":0.5,"height":1.0},"isWatched":false,"iconHash":"ab"}])"
            " focused 42"},
        ChannelCase{"GetWindowsNull",
                    [](auto& b) { return described(b.getWindows()); },
                    {"getWindows null"},
                    ChannelValue(),
                    "[] focused none"},
        ChannelCase{"GetWindowsWithoutList",
                    [](auto& b) { return described(b.getWindows()); },
                    {"getWindows null"},
                    ChannelValue{{"focusedWindowId", nullptr}},
                    "[] focused none"},
        ChannelCase{"FocusWindow",
                    [](auto& b) { return described(b.focusWindow("42")); },
                    {R"(focusWindow {"id":"42"})"},
                    ChannelValue(true),
                    "true"},
        ChannelCase{"FocusWindowNull",
                    [](auto& b) { return described(b.focusWindow("42")); },
                    {R"(focusWindow {"id":"42"})"},
                    ChannelValue(),
                    "false"},
        // The region crosses as reals, whole numbers too.
        ChannelCase{"SetWindowBounds",
                    [](auto& b) { return described(b.setWindowBounds("42", 0, 0, 0.5, 1)); },
                    {R"(setWindowBounds {"height":1.0,"id":"42","width":0.5,"x":0.0,"y":0.0})"},
                    ChannelValue(true),
                    "true"},
        ChannelCase{"SetWindowBoundsNull",
                    [](auto& b) { return described(b.setWindowBounds("42", 0, 0, 1, 1)); },
                    {R"(setWindowBounds {"height":1.0,"id":"42","width":1.0,"x":0.0,"y":0.0})"},
                    ChannelValue(),
                    "false"},
        ChannelCase{"GetWindowIcon",
                    [](auto& b) { return described(b.getWindowIcon("42")); },
                    {R"(getWindowIcon {"id":"42"})"},
                    ChannelValue{{"hash", "ab"}, {"data", "iVBORw0KGgo="}},
                    R"({"hash":"ab","data":"iVBORw0KGgo="})"},
        ChannelCase{"GetWindowIconNull",
                    [](auto& b) { return described(b.getWindowIcon("42")); },
                    {R"(getWindowIcon {"id":"42"})"},
                    ChannelValue(),
                    "none"},
        ChannelCase{"SetStreamingDisplayId",
                    [](auto& b) { return described(b.setStreamingDisplayId("69733382")); },
                    {R"(setStreamingDisplayId {"displayId":69733382})"},
                    std::nullopt,
                    "done"},
        ChannelCase{"ClearStreamingDisplayId",
                    [](auto& b) { return described(b.setStreamingDisplayId(std::nullopt)); },
                    {},
                    std::nullopt,
                    "done",
                    {"Clearing streaming display ID"}},
        ChannelCase{"StreamingDisplayIdThatIsNoInteger",
                    [](auto& b) { return described(b.setStreamingDisplayId("display-A")); },
                    {},
                    std::nullopt,
                    "done",
                    {"Invalid display ID format: display-A"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Null and an absent list count as empty, but a value of the wrong kind must throw: text in place
// of the list, a number in place of a window record, and a list in place of the whole reply.
TEST_F(ChannelBackendTest, RepliesOfTheWrongKindFail) {
    plugIn->answer("getWindows", ChannelValue{{"windows", "none"}});
    EXPECT_THROW(await(backend.getWindows()), FormatError);
    plugIn->answer("getWindows", ChannelValue{{"windows", {7}}});
    EXPECT_THROW(await(backend.getWindows()), protocol::WindowRecordError);
    plugIn->answer("getWindows", ChannelValue::array());
    EXPECT_THROW(await(backend.getWindows()), FormatError);
}

// The service on the real channel: every operation degrades to its safe
// default, with one log line, when the plug-in answers an error or is missing.
struct DegradedCase {
    const char* name;
    // Returns nothing to await, so the end of the operation can be seen only in the log.
    std::function<void(WindowManagerService&)> run;
    // Used only to build the error text expected when no plug-in is there.
    const char* method; // the one channel call the operation makes
    // Must not be empty, and its last line must be the one that ends the operation, because
    // runAndCheck waits for it.
    QStringList logged; // %1 is the error text
    // Messages expected at the sink, each as its type, a space and its data; empty means that the
    // failure sends nothing.
    std::vector<std::string> sent = {};
};

// Starts each case with a fresh service and an empty registry. The first test leaves the channel
// without a plug-in; the second attaches one that answers every method with an error.
class NoPlugIn : public ::testing::TestWithParam<DegradedCase> {
protected:
    NoPlugIn() {
        ChannelRegistry::shared().clear();
        WindowManagerService::resetForTesting();
        // The sink stands in for the client connection and keeps each message as text, such as
        // "window_focus {...}".
        service().setMessageSink([this](const nlohmann::ordered_json& m) {
            sent.push_back(m["type"].get<std::string>() + " " + m["data"].dump());
        });
    }
    ~NoPlugIn() override {
        // The sink holds a pointer to this fixture, so the service is reset while `sent` and `log`
        // still exist.
        WindowManagerService::resetForTesting();
        zibtest::drainEvents();
        ChannelRegistry::shared().clear();
    }

    static WindowManagerService& service() { return WindowManagerService::shared(); }

    // Runs the case and waits until its last line is logged.
    void runAndCheck(const QString& errorFor) {
        const DegradedCase& c = GetParam();
        c.run(service());
        QStringList expected;
        for (const QString& line : c.logged) {
            // QString::arg prints a warning when the text has no place marker, so lines without %1
            // are passed through as they are.
            expected << (line.contains(QLatin1String("%1")) ? line.arg(errorFor) : line);
        }
        // On a timeout this leaves only the helper, not the test, so callers should do nothing
        // after it that relies on success.
        ASSERT_TRUE(log.waitFor(kSource, expected.last()));
        // Lets work still queued run first, so that a surplus log line or message shows up in the
        // exact comparisons below.
        zibtest::drainEvents();
        EXPECT_EQ(log.messages(kSource), expected);
        EXPECT_EQ(sent, c.sent);
    }

    zibtest::LogTail log;
    std::vector<std::string> sent;
};

// What the channel reports for a method no plug-in answers.
QString missing(const char* method) {
    return QStringLiteral("No implementation found for method %1 on channel app.zibdev.window_manager")
        .arg(QLatin1String(method));
}

TEST_P(NoPlugIn, EachOperationCarriesOnWithoutTheNativeSide) {
    runAndCheck(missing(GetParam().method));
}

TEST_P(NoPlugIn, AnErrorAnswerIsLoggedTheSameWay) {
    zibtest::RecordingNativeHandler plugIn(kChannel);
    // All five methods fail, so the same setup serves every case, whichever method it calls.
    for (const char* method :
         {"getWindows", "focusWindow", "setWindowBounds", "getWindowIcon", "setStreamingDisplayId"}) {
        plugIn.fail(QLatin1String(method), "INVALID_ARGS", "bad arguments");
    }
    // The service logs the code and the message together here, whereas a missing plug-in gives a
    // plain sentence.
    runAndCheck("PlatformException(INVALID_ARGS, bad arguments)");
}

// A failed focus request still gets a reply, with success false, while a failed fit or broadcast
// sends nothing. The broadcast case relies on the fresh service having no cached windows, which
// makes it ask the channel. The display id "7" has to be a number, since other text would be
// turned down before the call.
INSTANTIATE_TEST_SUITE_P(
    WindowManagerService, NoPlugIn,
    ::testing::Values(
        DegradedCase{"Monitoring",
                     [](auto& s) { s.startMonitoring(); },
                     "getWindows",
                     {"Starting window monitoring", "getWindows failed: %1"}},
        DegradedCase{"Broadcast",
                     [](auto& s) { s.broadcastWindowList(); },
                     "getWindows",
                     {"No windows cached, triggering discovery for new client", "getWindows failed: %1"}},
        DegradedCase{"Focus",
                     [](auto& s) {
                         s.processDataChannelMessage(R"({"type":"window_focus","data":{"windowId":"42"}})");
                     },
                     "focusWindow",
                     {"Handling window focus request: 42", "focusWindow failed: %1"},
                     {R"(window_focus {"windowId":"42","success":false})"}},
        DegradedCase{
            "Fit",
            [](auto& s) {
                s.processDataChannelMessage(
                    R"({"type":"window_fit","data":{"windowId":"42","visibleRegion":{"x":0,"y":0,"width":1,"height":1}}})");
            },
            "setWindowBounds",
            {"Handling window fit request: 42", "setWindowBounds failed: %1"}},
        DegradedCase{"StreamingDisplay",
                     [](auto& s) { s.setStreamingDisplayId("7"); },
                     "setStreamingDisplayId",
                     {"setStreamingDisplayId failed: %1"}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
