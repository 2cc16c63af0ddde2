/*
 * Drives the shared WindowManagerService on a scripted backend and compares what it leaves behind:
 * backend calls, messages given to the sink, log lines and stored windows. The fixture's install()
 * resets the service around a new fake and a poll interval, after which connectSink() and store()
 * prepare the state a test starts from. Since install() resets the service, sinks and backend
 * scripts have to be set after it. Work finishes through the event loop, so tests await a task or
 * drain events before they compare anything that may still be pending.
 */
#include "app/desktop/window_manager_service.h"
#include "tests/app/core/log_tail.h"
#include "tests/app/desktop/fake_window_backend.h"
#include "tests/support/async_test.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace zib;
using protocol::WindowBounds;
using protocol::WindowInfo;
using protocol::WindowSnapshot;
using zibtest::await;
using zibtest::FakeWindowBackend;

namespace {

// Longer than any of these tests should take, so the timer stays out of play and the one poll seen
// is the one startMonitoring() makes at once.
constexpr std::chrono::hours kNoTicks{1};
// Lets the ten calls that some tests wait for arrive quickly, and makes a 50 ms wait without a new
// call cover about fifty ticks.
constexpr std::chrono::milliseconds kFastTicks{1};

// The application name and the streaming flag are fixed here; a case that varies them edits the
// struct afterwards, as the PollChanges cases do. Leaving out the hash gives a window with no hash
// at all, not one with empty text.
WindowInfo window(std::string id, std::string title, std::optional<std::string> iconHash = std::nullopt,
                  std::optional<WindowBounds> bounds = WindowBounds{0.0, 0.0, 0.5, 1.0}) {
    return WindowInfo{std::move(id), std::move(title), "Editor", std::move(iconHash), true, bounds};
}

// Two windows, the first focused; only the first one's application has an icon.
const WindowSnapshot kDesk{{window("w1", "Notes", "hashA"), window("w2", "Mail", "hashB")}, "w1"};
// Carries the same hash as w1 in kDesk, which is how an icon_request for hashA ends in a lookup of
// w1. Nothing is registered for w2, so its lookup finds no icon although kDesk gives it hashB.
const protocol::WindowIconData kIconA{"hashA", "PNG-A"};

// The shared service on a scripted backend, with a recording sink.
class WindowManagerServiceTest : public ::testing::Test {
protected:
    WindowManagerServiceTest() { install(kNoTicks); }
    // The fixture does not own the shared service, yet the fake writes into calls and the sink
    // into sent. Resetting and then draining in the destructor body lets leftover work end while
    // those members still exist.
    ~WindowManagerServiceTest() override {
        WindowManagerService::resetForTesting();
        zibtest::drainEvents();
    }

    // The raw pointer has to be taken before the move, because ownership then passes to the
    // service. A second install() in a test gives a new fake, so results or failures scripted on
    // the earlier one are gone and backend points to the new one.
    void install(std::chrono::milliseconds pollInterval) {
        auto fake = std::make_unique<FakeWindowBackend>(calls);
        backend = fake.get();
        backend->icons["w1"] = kIconA;
        WindowManagerService::resetForTesting(std::move(fake), pollInterval);
    }

    // Looked up at each use, so that no test holds on to a reference from before an install().
    WindowManagerService& service() { return WindowManagerService::shared(); }

    // Connect after store() when the stored snapshot itself must not be sent: a poll that finds
    // new windows while a sink is set broadcasts them.
    void connectSink() {
        service().setMessageSink([this](const nlohmann::ordered_json& message) { sent.push_back(message); });
    }

    // Makes snapshot the stored state (as a poll without phones would) and
    // forgets what that logged and called.
    void store(const WindowSnapshot& snapshot) {
        // With the one-hour interval, start followed by stop yields a single poll. The events are
        // drained before calls and log are renewed; otherwise a late entry from this poll would
        // turn up in the expectations of the test.
        backend->snapshots = {snapshot};
        service().startMonitoring();
        service().stopMonitoring();
        zibtest::drainEvents();
        calls.clear();
        log = zibtest::LogTail();
    }

    // Waits for the service's task, so replies, log lines and calls can be compared as soon as
    // this returns. True means the request was carried out; a refused or malformed one gives
    // false, just like a message of a foreign type.
    bool process(const std::string& text) {
        return await(service().processDataChannelMessage(QString::fromStdString(text)));
    }

    // Each message sent as "type data", after checking its shape.
    std::vector<std::string> sentMessages() const {
        // The timestamp differs between runs, so it is checked for its type and left out of the
        // text. The messages are ordered_json, so dump() keeps the order in which the service
        // wrote the fields, and the expected strings therefore fix that order too.
        std::vector<std::string> texts;
        for (const auto& message : sent) {
            EXPECT_EQ(message.size(), 3u);
            EXPECT_TRUE(message.at("timestamp").is_number_float());
            texts.push_back(message.at("type").get<std::string>() + " " + message.at("data").dump());
        }
        return texts;
    }

    // Filtered by the service's own source name, so that lines logged by other parts do not
    // disturb the exact comparisons.
    QStringList logged() const { return log.messages(WindowManagerService::kLogSource); }

    // Filled by the fake through a reference, with one text per call such as "focusWindow(w2)".
    // Lists are compared whole, so an extra or reordered call fails a test.
    std::vector<std::string> calls;
    // Not owned; valid until the next reset of the service.
    FakeWindowBackend* backend = nullptr;
    std::vector<nlohmann::ordered_json> sent;
    zibtest::LogTail log;
};

// The window list message of kDesk with w1 focused and its icon.
const std::string kDeskList =
    R"(window_list {"windows":[)"
    R"({"id":"w1","title":"Notes","appName":"Editor","isOnStreamingDisplay":true,)"
    R"("bounds":{"x":0.0,"y":0.0,"width":0.5,"height":1.0},"isWatched":false,"iconHash":"hashA"},)"
    R"({"id":"w2","title":"Mail","appName":"Editor","isOnStreamingDisplay":true,)"
    R"("bounds":{"x":0.0,"y":0.0,"width":0.5,"height":1.0},"isWatched":false,"iconHash":"hashB"}],)"
    R"("focusedWindowId":"w1","focusedWindowIcon":"PNG-A"})";

// Messages from a phone, against the stored kDesk.
enum class Backend { answers, refuses, fails };

// One message and all that should follow from it. The lists are exact, so an empty one demands
// that nothing was called, sent or logged.
struct MessageCase {
    const char* name;
    std::string message;
    // With refuses, the native calls return false and no icon is found; with fails, they end in an
    // error whose text appears in the log.
    Backend backend;
    bool handled;
    std::vector<std::string> calls;
    std::vector<std::string> sent;
    QStringList logged;
    // Stays at w1, the focus stored from kDesk, unless a case says otherwise; just a successful
    // focus request moves it.
    std::optional<std::string> focusedAfter = "w1";
};

class Messages : public WindowManagerServiceTest, public ::testing::WithParamInterface<MessageCase> {};

TEST_P(Messages, AreClaimedAnsweredAndLoggedAsTheirTypeSays) {
    const MessageCase& c = GetParam();
    // Comes before the backend is told to refuse or fail, because store() itself needs a poll that
    // works.
    store(kDesk);
    connectSink();
    // Also true for fails, so a false result in those cases comes from the error and not from a
    // refusal.
    backend->focusResult = backend->boundsResult = c.backend != Backend::refuses;
    if (c.backend == Backend::refuses) {
        backend->icons.clear();
    } else if (c.backend == Backend::fails) {
        backend->failure = "native call failed";
    }

    EXPECT_EQ(process(c.message), c.handled);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(sentMessages(), c.sent);
    EXPECT_EQ(logged(), c.logged);
    EXPECT_EQ(service().focusedWindowId(), c.focusedAfter);
}

// Targets the window that is not focused, so a changed focus can be told from an unchanged one.
const std::string kFocusW2 = R"({"type":"window_focus","data":{"windowId":"w2"}})";
// Mixes whole numbers with a fraction: 0 and 1 must be accepted as coordinates just as 0.5 is,
// giving setWindowBounds(w1, 0, 0, 0.5, 1).
const std::string kFitW1 =
    R"({"type":"window_fit","data":{"windowId":"w1","visibleRegion":{"x":0,"y":0,"width":0.5,"height":1}}})";
const std::string kIconRequestA = R"({"type":"icon_request","data":{"hash":"hashA"}})";

// A focus request with a readable windowId is answered either way, a fit request gets no answer,
// and an icon request is answered just on success. The log shows how far a bad message came: a
// missing windowId or a region that is no object is rejected before the "Handling" line, while a
// bad coordinate is found after it, when the bounds are read. Foreign types and messages without a
// type leave no log line, since the caller still has to offer them to the input service.
INSTANTIATE_TEST_SUITE_P(
    WindowManagerService, Messages,
    ::testing::Values(
        MessageCase{"FocusSucceeds",
                    kFocusW2,
                    Backend::answers,
                    true,
                    {"focusWindow(w2)"},
                    {R"(window_focus {"windowId":"w2","success":true})"},
                    {"Handling window focus request: w2"},
                    "w2"},
        MessageCase{"FocusRefusedKeepsTheFocusedWindow",
                    kFocusW2,
                    Backend::refuses,
                    false,
                    {"focusWindow(w2)"},
                    {R"(window_focus {"windowId":"w2","success":false})"},
                    {"Handling window focus request: w2"}},
        MessageCase{"FocusFailureIsAnsweredAsRefused",
                    kFocusW2,
                    Backend::fails,
                    false,
                    {"focusWindow(w2)"},
                    {R"(window_focus {"windowId":"w2","success":false})"},
                    {"Handling window focus request: w2", "focusWindow failed: native call failed"}},
        MessageCase{"FocusWithoutWindowId",
                    R"({"type":"window_focus","data":{}})",
                    Backend::answers,
                    false,
                    {},
                    {},
                    {"window_focus missing windowId"}},
        MessageCase{"FocusWithANumberForId",
                    R"({"type":"window_focus","data":{"windowId":5}})",
                    Backend::answers,
                    false,
                    {},
                    {},
                    {R"(Failed to parse message: "windowId" is not a string)"}},
        MessageCase{"FitSucceeds",
                    kFitW1,
                    Backend::answers,
                    true,
                    {"setWindowBounds(w1, 0, 0, 0.5, 1)"},
                    {},
                    {"Handling window fit request: w1"}},
        MessageCase{"FitRefused",
                    kFitW1,
                    Backend::refuses,
                    false,
                    {"setWindowBounds(w1, 0, 0, 0.5, 1)"},
                    {},
                    {"Handling window fit request: w1"}},
        MessageCase{"FitFailure",
                    kFitW1,
                    Backend::fails,
                    false,
                    {"setWindowBounds(w1, 0, 0, 0.5, 1)"},
                    {},
                    {"Handling window fit request: w1", "setWindowBounds failed: native call failed"}},
        MessageCase{"FitWithoutRegion",
                    R"({"type":"window_fit","data":{"windowId":"w1"}})",
                    Backend::answers,
                    false,
                    {},
                    {},
                    {"window_fit missing required fields"}},
        MessageCase{"FitWithoutWindowId",
                    R"({"type":"window_fit","data":{"visibleRegion":{"x":0,"y":0,"width":1,"height":1}}})",
                    Backend::answers,
                    false,
                    {},
                    {},
                    {"window_fit missing required fields"}},
        MessageCase{"FitWithATextCoordinate",
                    R"({"type":"window_fit","data":{"windowId":"w1","visibleRegion":{"x":"1"}}})",
                    Backend::answers,
                    false,
                    {},
                    {},
                    {"Handling window fit request: w1", R"(setWindowBounds failed: "x" is not a number)"}},
        MessageCase{
            "FitWithAMissingCoordinate",
            R"({"type":"window_fit","data":{"windowId":"w1","visibleRegion":{"x":0,"y":0,"width":1}}})",
            Backend::answers,
            false,
            {},
            {},
            {"Handling window fit request: w1", R"(setWindowBounds failed: "height" is missing)"}},
        MessageCase{"FitWithADeeplyNestedRegion",
                    R"({"type":"window_fit","data":{"windowId":"w1","visibleRegion":{"x":)" +
                        std::string(10'000, '[') + std::string(10'000, ']') + "}}}",
                    Backend::answers,
                    false,
                    {},
                    {},
                    {"Failed to parse message: the message is nested too deeply"}},
        MessageCase{"FitWithARegionThatIsNoObject",
                    R"({"type":"window_fit","data":{"windowId":"w1","visibleRegion":[0,0,1,1]}})",
                    Backend::answers,
                    false,
                    {},
                    {},
                    {R"(Failed to parse message: "visibleRegion" is not an object)"}},
        MessageCase{"IconOfAStoredWindow",
                    kIconRequestA,
                    Backend::answers,
                    true,
                    {"getWindowIcon(w1)"},
                    {R"(icon_data {"hash":"hashA","data":"PNG-A"})"},
                    {"Handling icon request: hashA"}},
        MessageCase{"IconHashNoStoredWindowCarries",
                    R"({"type":"icon_request","data":{"hash":"hashZ"}})",
                    Backend::answers,
                    false,
                    {},
                    {},
                    {"Handling icon request: hashZ"}},
        MessageCase{"IconTheApplicationDoesNotHave",
                    kIconRequestA,
                    Backend::refuses,
                    false,
                    {"getWindowIcon(w1)"},
                    {},
                    {"Handling icon request: hashA"}},
        MessageCase{"IconFailure",
                    kIconRequestA,
                    Backend::fails,
                    false,
                    {"getWindowIcon(w1)"},
                    {},
                    {"Handling icon request: hashA", "getWindowIcon failed: native call failed"}},
        MessageCase{"IconRequestWithoutHash",
                    R"({"type":"icon_request"})",
                    Backend::answers,
                    false,
                    {},
                    {},
                    {"icon_request missing hash"}},
        // Everything else belongs to the input service, silently.
        MessageCase{"InputMessage",
                    R"({"type":"cursor_move","data":{"x":0.5,"y":0.5}})",
                    Backend::answers,
                    false,
                    {},
                    {},
                    {}},
        MessageCase{"NoType", R"({"data":{"windowId":"w2"}})", Backend::answers, false, {}, {}, {}},
        MessageCase{"NotJson",
                    "window_focus w2",
                    Backend::answers,
                    false,
                    {},
                    {},
                    {"Failed to parse message: the message is not valid JSON (at byte 1)"}},
        MessageCase{"DataThatIsNoObject",
                    R"({"type":"window_focus","data":["w2"]})",
                    Backend::answers,
                    false,
                    {},
                    {},
                    {R"(Failed to parse message: "data" is not an object)"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The result tells whether the request was carried out, not whether a reply went out. The icon
// request still succeeds after the focus has moved to w2, because the hash is looked up among the
// stored windows and not just for the focused one.
TEST_F(WindowManagerServiceTest, MessagesAreHandledWithoutASinkAndAnswerNobody) {
    store(kDesk);
    EXPECT_TRUE(process(kFocusW2));
    EXPECT_TRUE(process(kIconRequestA));
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(service().focusedWindowId(), "w2");
}

// Polling: the first update stores kDesk (and broadcasts it); every later
// tick returns `next`.
struct ChangeCase {
    const char* name;
    WindowSnapshot next;
    // Whether a second message is expected after the one for kDesk.
    bool broadcast;
};

class PollChanges : public WindowManagerServiceTest, public ::testing::WithParamInterface<ChangeCase> {};

// Works on a copy of kDesk, so each case differs from the first poll in the one thing it names.
WindowSnapshot deskWith(const std::function<void(WindowSnapshot&)>& change) {
    WindowSnapshot snapshot = kDesk;
    change(snapshot);
    return snapshot;
}

// install() comes first because it resets the service and would drop a sink set earlier.
TEST_P(PollChanges, BroadcastOnlyWhatPhonesWouldSeeChange) {
    install(kFastTicks);
    connectSink();
    backend->snapshots = {kDesk, GetParam().next};
    service().startMonitoring();
    // Ten calls hold at most two icon lookups, one for each broadcast, so at least eight are
    // polls: one of kDesk and seven or more of next. That is enough to show that a repeated next
    // is not sent again.
    ASSERT_TRUE(zibtest::waitUntil([this] { return calls.size() >= 10; }));
    service().stopMonitoring();
    zibtest::drainEvents();

    const auto messages = sentMessages();
    // An assertion that stops the test, since front() and back() below need a message to exist.
    ASSERT_EQ(messages.size(), GetParam().broadcast ? 2u : 1u);
    EXPECT_EQ(messages.front(), kDeskList);
    if (GetParam().broadcast) {
        EXPECT_EQ(sent.back()["data"]["windows"].size(), GetParam().next.windows.size());
    }
    // Holds for the silent cases as well: a difference that is not broadcast is still stored, so a
    // later broadcast or icon lookup works on the newest windows.
    EXPECT_EQ(service().windows(), GetParam().next.windows);
}

// Application name, icon hash, streaming flag and order do not count as a change; title, bounds,
// focus and the set of ids do. OnlyOrder demands that windows are matched by id, since a
// comparison by position would see two new titles. Replaced keeps the count at two, so comparing
// sizes would miss it.
INSTANTIATE_TEST_SUITE_P(
    WindowManagerService, PollChanges,
    ::testing::Values(
        ChangeCase{"Same", kDesk, false},
        ChangeCase{"OnlyAppName", deskWith([](auto& s) { s.windows[0].appName = "Viewer"; }), false},
        ChangeCase{"OnlyIconHash", deskWith([](auto& s) { s.windows[1].iconHash.reset(); }), false},
        ChangeCase{"OnlyStreamingDisplay",
                   deskWith([](auto& s) { s.windows[0].isOnStreamingDisplay = false; }), false},
        ChangeCase{"OnlyOrder", deskWith([](auto& s) { std::swap(s.windows[0], s.windows[1]); }), false},
        ChangeCase{"Title", deskWith([](auto& s) { s.windows[1].title = "Mail (1)"; }), true},
        ChangeCase{"Moved", deskWith([](auto& s) { s.windows[0].bounds->x = 0.5; }), true},
        ChangeCase{"BoundsGone", deskWith([](auto& s) { s.windows[0].bounds.reset(); }), true},
        ChangeCase{"Focus", deskWith([](auto& s) { s.focusedWindowId = "w2"; }), true},
        ChangeCase{"FocusLost", deskWith([](auto& s) { s.focusedWindowId.reset(); }), true},
        ChangeCase{"Opened", deskWith([](auto& s) { s.windows.push_back(window("w3", "Terminal")); }), true},
        ChangeCase{"Replaced", deskWith([](auto& s) { s.windows[1].id = "w3"; }), true}),
    [](const auto& info) { return std::string(info.param.name); });

// Two empty polls come first, so neither the first result nor an unchanged empty one may be sent.
// The later polls repeat kDesk, and the single expected message shows that it went out once.
TEST_F(WindowManagerServiceTest, AnEmptyListIsNotBroadcastButTheNextNonEmptyOneIs) {
    install(kFastTicks);
    connectSink();
    backend->snapshots = {WindowSnapshot{}, WindowSnapshot{}, kDesk};
    service().startMonitoring();
    ASSERT_TRUE(zibtest::waitUntil([this] { return calls.size() >= 10; }));
    service().stopMonitoring();
    zibtest::drainEvents();

    EXPECT_EQ(sentMessages(), std::vector<std::string>{kDeskList});
}

TEST_F(WindowManagerServiceTest, MonitoringPollsAtOnceAndStopsPolling) {
    install(kFastTicks);
    service().startMonitoring();
    EXPECT_EQ(calls, std::vector<std::string>{"getWindows()"}); // before any tick
    EXPECT_TRUE(service().isMonitoring());
    ASSERT_TRUE(zibtest::waitUntil([this] { return calls.size() >= 3; }));

    service().stopMonitoring();
    // Counted after the stop, so that polls made before it do not matter. The wait below is
    // expected to time out.
    const auto polled = calls.size();
    EXPECT_FALSE(
        zibtest::waitUntil([this, polled] { return calls.size() > polled; }, std::chrono::milliseconds(50)));
    EXPECT_FALSE(service().isMonitoring());
    EXPECT_EQ(logged().first(), "Starting window monitoring");
    EXPECT_EQ(logged().last(), "Stopping window monitoring");
}

// The sink is set after store(), so sent would reveal a broadcast caused by the failed poll, such
// as an empty list replacing kDesk.
TEST_F(WindowManagerServiceTest, AFailedPollIsLoggedAndKeepsTheStoredWindows) {
    store(kDesk);
    connectSink();
    backend->failure = "no accessibility";
    service().startMonitoring();
    service().stopMonitoring();
    zibtest::drainEvents();

    // The failure stands between the start and stop lines, so with this fake the poll has already
    // failed when startMonitoring() returns.
    EXPECT_EQ(logged(), (QStringList{"Starting window monitoring", "getWindows failed: no accessibility",
                                     "Stopping window monitoring"}));
    EXPECT_EQ(service().windows(), kDesk.windows);
    EXPECT_TRUE(sent.empty());
}

// A poll that keeps failing is logged when it starts, when its text changes
// and when it ends, not on every tick.
TEST_F(WindowManagerServiceTest, ARepeatingPollFailureIsLoggedOncePerRun) {
    // Failure text and number of polls with it; no text means the poll succeeds. The runs cross
    // many stops and starts, so the count has to survive a stop.
    const std::vector<std::pair<std::optional<std::string>, int>> polls = {
        {"window server gone", 5}, {"no accessibility", 3}, {std::nullopt, 2}, {"busy", 1}, {std::nullopt, 1}};
    for (const auto& [failure, times] : polls) {
        backend->failure = failure;
        for (int i = 0; i < times; ++i) {
            service().startMonitoring(); // polls at once
            service().stopMonitoring();
            zibtest::drainEvents();
        }
    }
    QStringList pollLines;
    // The twelve rounds also log their own start and stop lines, which are left out here.
    for (const QString& line : logged()) {
        if (line.startsWith(QLatin1String("getWindows"))) {
            pollLines << line;
        }
    }
    // When the text changes, the count of the old run is logged before the new text: "5 times"
    // precedes "no accessibility". A second success in a row adds nothing, and a run of one reads
    // "once".
    EXPECT_EQ(pollLines, (QStringList{"getWindows failed: window server gone", "getWindows failed 5 times",
                                      "getWindows failed: no accessibility", "getWindows failed 3 times",
                                      "getWindows failed: busy", "getWindows failed once"}));
}

// A host without a window plug-in says so once and stops asking: no more
// polls, no more lines, on this connection or the next.
TEST_F(WindowManagerServiceTest, AMissingPlugInIsLoggedOnceAndNeverPolledAgain) {
    // Fast ticks are needed here: with the long interval, a service that went on polling would
    // look the same as one that had stopped.
    install(kFastTicks);
    connectSink();
    backend->pluginMissing = true;
    service().startMonitoring();
    zibtest::drainEvents();
    // The service has ended monitoring by itself; nobody called stopMonitoring().
    EXPECT_FALSE(service().isMonitoring());
    EXPECT_FALSE(zibtest::waitUntil([this] { return calls.size() > 1; }, std::chrono::milliseconds(50)));

    service().startMonitoring(); // the next phone
    await(service().broadcastWindowList());
    EXPECT_FALSE(await(service().focusWindow("w1")));
    zibtest::drainEvents();

    // The second start, the broadcast and the focus request add no backend call. The second start
    // also logs nothing, while the broadcast still notes that it has no windows.
    EXPECT_EQ(calls, std::vector<std::string>{"getWindows()"});
    EXPECT_EQ(logged(), (QStringList{"Starting window monitoring",
                                     "getWindows failed: No implementation found for method getWindows on "
                                     "channel app.zibdev.window_manager",
                                     "No windows cached, triggering discovery for new client"}));
    EXPECT_TRUE(sent.empty());
}

// Without a sink the broadcast ends before it asks the backend for anything, so no poll is spent
// on a list nobody would get.
TEST_F(WindowManagerServiceTest, BroadcastNeedsASink) {
    await(service().broadcastWindowList());
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(logged(), QStringList{"No data channel callback set"});
}

// Nothing is stored yet, so the broadcast polls by itself and then loads the icon of the focused
// window. One message is expected: the discovery must not send the list a second time.
TEST_F(WindowManagerServiceTest, BroadcastDiscoversWindowsForTheFirstPhone) {
    connectSink();
    backend->snapshots = {kDesk};
    await(service().broadcastWindowList());

    EXPECT_EQ(calls, (std::vector<std::string>{"getWindows()", "getWindowIcon(w1)"}));
    EXPECT_EQ(sentMessages(), std::vector<std::string>{kDeskList});
    EXPECT_EQ(logged(), QStringList{"No windows cached, triggering discovery for new client"});
}

// No snapshot is scripted, so the poll finds no windows, and neither an icon lookup nor an empty
// list follows.
TEST_F(WindowManagerServiceTest, BroadcastSendsNothingWhenDiscoveryFindsNoWindows) {
    connectSink();
    await(service().broadcastWindowList());
    EXPECT_EQ(calls, std::vector<std::string>{"getWindows()"});
    EXPECT_TRUE(sent.empty());
}

// Stopping keeps the stored windows. The list is sent from them without a new poll, and just the
// icon is fetched again.
TEST_F(WindowManagerServiceTest, BroadcastReusesTheStoredWindowsAfterAStop) {
    store(kDesk);
    connectSink();
    await(service().broadcastWindowList());
    EXPECT_EQ(calls, std::vector<std::string>{"getWindowIcon(w1)"});
    EXPECT_EQ(sentMessages(), std::vector<std::string>{kDeskList});
    EXPECT_TRUE(logged().isEmpty());
}

// Covers two ways to have no icon: the first broadcast finds none, which is not logged, and the
// second meets an error, which is. Both lists still go out, without the focusedWindowIcon field.
TEST_F(WindowManagerServiceTest, BroadcastLeavesOutAnIconThatCannotBeLoaded) {
    WindowSnapshot unfocused = kDesk;
    unfocused.focusedWindowId = "w2"; // its application has no icon
    store(unfocused);
    connectSink();
    await(service().broadcastWindowList());
    backend->failure = "icon failed";
    await(service().broadcastWindowList());

    ASSERT_EQ(sent.size(), 2u);
    for (const auto& message : sent) {
        EXPECT_EQ(message["data"]["focusedWindowId"], "w2");
        EXPECT_FALSE(message["data"].contains("focusedWindowIcon"));
    }
    EXPECT_EQ(logged(), QStringList{"getWindowIcon failed: icon failed"});
}

// The service has to pick its sink before it waits for the icon. If it looked again afterwards, it
// would find the empty one and the list would be lost.
TEST_F(WindowManagerServiceTest, AListGoesToTheSinkSetWhenSendingBegan) {
    store(kDesk);
    connectSink();
    backend->holdIcons = true;
    // The task is kept and awaited at the end; awaiting it here would block on an icon reply that
    // the test itself has yet to give.
    auto broadcast = service().broadcastWindowList();
    zibtest::drainEvents();
    ASSERT_TRUE(backend->heldIcon);
    service().setMessageSink({}); // the last phone left meanwhile
    backend->heldIcon->complete(std::optional(kIconA));
    await(broadcast);

    EXPECT_EQ(sentMessages(), std::vector<std::string>{kDeskList});
    EXPECT_FALSE(service().hasMessageSink());
}

// Clearing the id is passed to the backend too, as "none", but logs nothing.
TEST_F(WindowManagerServiceTest, StreamingDisplayIsPassedOnAndLogged) {
    await(service().setStreamingDisplayId("7"));
    await(service().setStreamingDisplayId(std::nullopt));
    backend->failure = "no plug-in";
    await(service().setStreamingDisplayId("8"));

    EXPECT_EQ(calls, (std::vector<std::string>{"setStreamingDisplayId(7)", "setStreamingDisplayId(none)",
                                               "setStreamingDisplayId(8)"}));
    // No "Set" line for 8: that line is written after the backend call has succeeded.
    EXPECT_EQ(logged(),
              (QStringList{"Set streaming display ID: 7", "setStreamingDisplayId failed: no plug-in"}));
}

} // namespace
