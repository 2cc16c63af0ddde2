// What the session manager does with a connected phone: routing of the three
// channels (probe answers, session control, the input queue towards the window
// manager and input services), broadcasts to every phone, the machine state
// that follows the sessions (capture pause, lock prevention, menu bar status)
// and the shutdown. The desktop services run on their real channels with
// recording native plug-ins.

#include "app/desktop/app_host_service.h"
#include "app/desktop/backends/method_channel_input_backend.h"
#include "app/desktop/backends/method_channel_window_backend.h"
#include "app/desktop/backends/permissions_backend.h"
#include "app/desktop/cursor_service.h"
#include "app/desktop/display_wake_service.h"
#include "app/desktop/input_service.h"
#include "app/desktop/permissions_service.h"
#include "app/desktop/window_manager_service.h"
#include "app/terminal/terminal_session.h"
#include "app/terminal/terminal_session_manager.h"
#include "protocol/chunked_codec.h"
#include "tests/app/desktop/recording_native_handler.h"
#include "tests/app/session/session_manager_fixture.h"

using namespace zibtest;
using DCState = zib::rtc::DataChannelState;
using FakePc = zibtest::rtc::FakePeerConnection;

namespace {

// The one window the fake plug-in lists. Its id has to stay the same as the windowId in the focus
// case further down.
const nlohmann::json kWindow = {{"id", "w1"}, {"title", "Notes"}, {"appName", "Editor"}};

// Puts recording plug-ins under the desktop services and adds a way to admit more phones. A test
// injects messages at a channel of the fake peer connection, lets the manager settle, and then
// reads what that connection sent or which native calls were recorded.
class RemoteSessionRoutingTest : public SessionManagerTest {
protected:
    void SetUp() override {
        // The services are renewed and the plug-in answers set before the base set-up runs, so
        // nothing started there meets an old service or a plug-in without an answer.
        InputService::resetForTesting();
        WindowManagerService::resetForTesting();
        CursorService::resetForTesting();
        PermissionsService::resetForTesting();
        windowPlugIn.answer("getWindows", {{"windows", {kWindow}}, {"focusedWindowId", "w1"}});
        windowPlugIn.answer("focusWindow", true);
        inputPlugIn.answer("keyPress", true);
        // Access is reported as missing so that opening the channels has a reason to ask for it; a
        // test below counts that request.
        permissionsPlugIn.answer("checkAccessibility", false);
        SessionManagerTest::SetUp();
    }
    void TearDown() override {
        // The base goes first, so the services are replaced only once its teardown is over.
        SessionManagerTest::TearDown();
        WindowManagerService::resetForTesting();
        CursorService::resetForTesting();
    }

    // A second paired phone, admitted by the manager directly (it has no
    // relay connection of its own); its channels open when open is set.
    FakePc& connectOther(const QString& id, bool open) {
        // The manager ignores connect requests from unpaired devices, so the phone is stored as
        // paired before it asks. Its public key is borrowed from a temporary RelayPhone.
        zibtest::runAsync(DeviceStorage::shared().addPairedClient(
            PairedClient{id, QString::fromStdString(RelayPhone(id.toStdString()).publicKey), std::nullopt}));
        // Taken before the request, so that the wait below recognises the new connection and also
        // sees its local description set, which means its offer has been made.
        const auto before = connections.size();
        manager->onConnectRequest(id, nlohmann::json::object());
        EXPECT_TRUE(zibtest::waitUntil(
            [&] { return connections.size() > before && !connections.back()->localDescriptions.empty(); }));
        auto& pc = *connections.back();
        if (open) {
            // The channels open before the connection reports Connected. With open false neither
            // happens, and the phone stays in the middle of its setup.
            for (const char* label : {"input", "data", "terminal"}) {
                pc.channel(label)->setState(DCState::Open);
            }
            zibtest::rtc::fire(pc.onConnectionState, PcState::Connected);
        }
        return pc;
    }
    // The messages the host sent on "data", each reassembled from its one chunk.
    static std::vector<nlohmann::json> chunkedFromHost(const FakePc& pc) {
        std::vector<nlohmann::json> messages;
        for (const auto& text : pc.channel("data")->sentTexts) {
            // Parses the payload of each envelope by itself, so a message split over two chunks
            // would make the parse throw instead of being joined.
            messages.push_back(nlohmann::json::parse(protocol::ChunkEnvelope::parseJson(text).payload));
        }
        return messages;
    }
    static std::vector<nlohmann::json> inputFromHost(const FakePc& pc, const std::string& type) {
        std::vector<nlohmann::json> messages;
        for (const auto& text : pc.channel("input")->sentTexts) {
            auto message = nlohmann::json::parse(text);
            // Window lists and cursor images share this channel, hence the filter. An object
            // without a type yields null here, which equals no text, so it is left out.
            if (message["type"] == type) {
                messages.push_back(std::move(message));
            }
        }
        return messages;
    }
    // "data" carries chunk envelopes, so the message is wrapped as a single chunk; the other
    // channels take the JSON text as it is.
    static void sendOnData(FakePc& pc, const nlohmann::json& message) {
        pc.channel("data")->receiveText(protocol::buildChunkEnvelope(0, "m", message.dump(), 1).dump());
    }
    static void sendOn(FakePc& pc, const std::string& label, const nlohmann::json& message) {
        pc.channel(label)->receiveText(message.dump());
    }
    // Everything the manager started on the event loop has run.
    void settle() { ASSERT_TRUE(pingThrough()); }
    // The values of the menu bar status updates, in order.
    std::vector<nlohmann::json> statusUpdates() const {
        std::vector<nlohmann::json> updates;
        for (const auto& call : appHost.calls) {
            // A recorded call reads as the method name, a space and the arguments as JSON. For
            // "updateState {...}" the space is at index 11, so the JSON is parsed from index 12
            // on.
            if (call.starts_with("updateState ")) {
                updates.push_back(nlohmann::json::parse(call.substr(call.find(' ') + 1)));
            }
        }
        return updates;
    }
    qsizetype callCount(const RecordingNativeHandler& plugIn, const std::string& method) const {
        // The added space ends the method name, so a method whose name merely starts the same way
        // is not counted.
        return std::count_if(plugIn.calls.begin(), plugIn.calls.end(),
                             [&](const std::string& call) { return call.starts_with(method + " "); });
    }

    // As members of the fixture these exist before SetUp() runs, so the channels have a native
    // side by the time the services are used.
    RecordingNativeHandler inputPlugIn{MethodChannelInputBackend::kChannelName};
    RecordingNativeHandler windowPlugIn{MethodChannelWindowBackend::kChannelName};
    RecordingNativeHandler cursorPlugIn{CursorService::kChannelName};
    RecordingNativeHandler permissionsPlugIn{MethodChannelPermissionsBackend::kChannelName};
    RecordingNativeHandler appHost{AppHostService::kChannel};
};

TEST_F(RemoteSessionRoutingTest, ProbesAreAnsweredOnDataOnly) {
    auto& pc = connectAndOpen();
    const std::string longest(64, 'p');
    struct Case {
        const char* what;
        nlohmann::json data;
        bool answered;
    };
    const Case cases[] = {
        {"an id", {{"probeId", "probe-1"}}, true},
        {"the longest id", {{"probeId", longest}}, true},
        {"a 65-character id", {{"probeId", longest + "p"}}, false},
        {"no id", nlohmann::json::object(), false},
        {"an id that is not a text", {{"probeId", 7}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Answers pile up on the channel from case to case, so each case is measured against the
        // count before it.
        const auto before = chunkedFromHost(pc).size();
        // The same ping goes out on both channels, followed by a pong on "data". One new answer at
        // most shows that neither the ping on "input" nor the pong was answered there.
        sendOn(pc, "input", {{"type", "ping"}, {"data", c.data}});
        sendOnData(pc, {{"type", "ping"}, {"data", c.data}});
        sendOnData(pc, {{"type", "pong"}, {"data", c.data}});
        settle();
        const auto answers = chunkedFromHost(pc);
        ASSERT_EQ(answers.size(), before + (c.answered ? 1 : 0));
        if (c.answered) {
            EXPECT_EQ(answers.back()["type"], "pong");
            EXPECT_TRUE(answers.back()["timestamp"].is_number());
            EXPECT_EQ(answers.back()["data"], c.data);
        }
    }
    // The pings on "input" must not be answered on that channel, nor fall through to the input
    // service as if they were desktop messages.
    EXPECT_TRUE(inputFromHost(pc, "pong").empty());
    EXPECT_TRUE(inputPlugIn.calls.empty());
}

TEST_F(RemoteSessionRoutingTest, OpeningTheChannelsStartsTheDesktopServices) {
    auto& pc = connectAndOpen();
    const QString prefix = QLatin1Char('[') + phoneId() + QStringLiteral("] ");
    for (const char* line : {"Data channel open", "Chunked data channel open", "Terminal channel open"}) {
        EXPECT_TRUE(logged(prefix + QString::fromLatin1(line))) << line;
    }
    // Accessibility is asked for when missing; cursor and window monitoring run.
    ASSERT_TRUE(
        zibtest::waitUntil([&] { return callCount(permissionsPlugIn, "requestAccessibility") == 1; }));
    EXPECT_EQ(callCount(cursorPlugIn, "startMonitoring"), 1);
    EXPECT_TRUE(WindowManagerService::shared().isMonitoring());
    ASSERT_TRUE(zibtest::waitUntil([&] { return !inputFromHost(pc, "window_list").empty(); }));
    EXPECT_EQ(inputFromHost(pc, "window_list")[0]["data"]["windows"][0]["id"], "w1");

    // A cursor image from the native monitor reaches the phone as it came.
    const nlohmann::json cursor = {{"imageData", "iVBO"}, {"hotSpotX", 1}, {"hotSpotY", 2},
                                   {"width", 16},         {"height", 16},  {"hash", "c1"}};
    // An end of the same channel on the native side lets the test call in the other direction,
    // from the plug-in to the host.
    const MethodChannel native(CursorService::kChannelName, ChannelSide::native);
    zibtest::runAsync(native.invokeMethod(QStringLiteral("onCursorChanged"), cursor));
    ASSERT_TRUE(zibtest::waitUntil([&] { return !inputFromHost(pc, "cursor_image").empty(); }));
    EXPECT_EQ(inputFromHost(pc, "cursor_image")[0]["data"], cursor);

    // The last session ending stops both monitors and reports the streaming period.
    send("disconnect");
    ASSERT_TRUE(waitForLog(QStringLiteral("Cleaning up session for ") + phoneId()));
    // The native stop call may come after the cleanup line is logged, so it gets a wait of its
    // own. The checks after it rely on the monitors having been stopped by then.
    ASSERT_TRUE(zibtest::waitUntil([&] { return callCount(cursorPlugIn, "stopMonitoring") == 1; }));
    EXPECT_FALSE(WindowManagerService::shared().isMonitoring());
    EXPECT_FALSE(CursorService::shared().hasCursorChangeCallback());
    EXPECT_FALSE(WindowManagerService::shared().hasMessageSink());
    EXPECT_TRUE(waitForLog(QStringLiteral("All sessions ended after 0s")));
}

TEST_F(RemoteSessionRoutingTest, DesktopMessagesGoThroughTheWindowManagerThenInput) {
    auto& pc = connectAndOpen();
    // Lets the work caused by opening the channels finish, so its native calls are not counted
    // towards the first case.
    settle();
    const nlohmann::json key = {{"type", "key_input"}, {"data", {{"type", "press"}, {"keyCode", 36}}}};
    struct Case {
        const char* what;
        std::string label;
        nlohmann::json message;
        // The two numbers are the increase expected from this one message, not totals: a key adds
        // 1 to the key presses and 0 to the focuses.
        qsizetype keyPresses;
        qsizetype focuses;
    };
    const Case cases[] = {
        {"a key on input", "input", key, 1, 0},
        {"a key as text on terminal", "terminal", key, 1, 0},
        {"a key in a chunked message", "data", key, 1, 0},
        {"a window request", "input", {{"type", "window_focus"}, {"data", {{"windowId", "w1"}}}}, 0, 1},
        {"a type nobody takes", "input", {{"type", "unheard_of"}}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto keys = callCount(inputPlugIn, "keyPress");
        const auto focuses = callCount(windowPlugIn, "focusWindow");
        // Picks the chunked sender for "data" and the plain one for the other two labels.
        c.label == "data" ? sendOnData(pc, c.message) : sendOn(pc, c.label, c.message);
        settle();
        // Settling covers what the manager has started; the extra drain runs whatever that work
        // has left in the queue, so a late call cannot slip into the next case.
        zibtest::drainEvents();
        EXPECT_EQ(callCount(inputPlugIn, "keyPress") - keys, c.keyPresses);
        EXPECT_EQ(callCount(windowPlugIn, "focusWindow") - focuses, c.focuses);
    }
    // The three key cases make one call each. The window request was taken before it got to input,
    // and the unknown type caused no call at all.
    EXPECT_EQ(inputPlugIn.calls.size(), 3u); // nothing else reached the input plug-in
}

TEST_F(RemoteSessionRoutingTest, TerminalControlBeforeTheTerminalChannelOpensIsDropped) {
    connectPhone();
    auto& pc = *connections.back();
    // Just the input channel is opened, so there is no terminal bridge yet to take the message
    // below.
    pc.channel("input")->setState(DCState::Open);
    sendOn(pc, "input", {{"type", "terminal_attach"}, {"data", {{"sid", 1}}}});
    EXPECT_TRUE(
        log.waitFor(QStringLiteral("TermBridge"), QLatin1Char('[') + phoneId() +
                                                      QStringLiteral("] terminal_* before bridge ready: ") +
                                                      QStringLiteral("terminal_attach")));
    // A dropped terminal message must not be handed on to the window manager or the input service
    // either; settling first gives it the time to get there if it were.
    settle();
    EXPECT_TRUE(inputPlugIn.calls.empty());
    EXPECT_EQ(callCount(windowPlugIn, "focusWindow"), 0);
}

TEST_F(RemoteSessionRoutingTest, TheTerminalChannelGetsTheTerminalBridge) {
    // Starts from an empty terminal manager, because the test expects its own session at the first
    // place of the pushed list.
    TerminalSessionManager::resetForTesting();
    auto& terminals = TerminalSessionManager::shared();
    // cat repeats its input, so text typed by the phone turns up in the output of the session.
    const QString sessionId = terminals.createSession(80, QStringLiteral("cat"), 24);
    const int sid = terminals.sidForSession(sessionId);

    // The bridge pushes the session list as soon as the channel opens.
    auto& pc = connectAndOpen();
    ASSERT_TRUE(zibtest::waitUntil([&] { return !chunkedFromHost(pc).empty(); }));
    const auto push = chunkedFromHost(pc)[0];
    EXPECT_EQ(push["type"], "terminal_list");
    EXPECT_EQ(push["data"]["sessions"][0]["sid"], sid);

    // Control from any channel reaches it; the phone's frames reach the session it holds.
    sendOn(pc, "input",
           {{"type", "terminal_grab"}, {"data", {{"reqId", 7}, {"sid", sid}, {"explicit", true}}}});
    // The frame below counts on the phone holding the session, so the grab has to have taken
    // effect before the frame is sent.
    ASSERT_TRUE(zibtest::waitUntil([&] { return terminals.session(sessionId)->holder() == phoneId(); }));
    // The first byte carries the session's sid and the rest is the typed text: "typed\n" makes a
    // frame of 7 bytes. The cast keeps the low 8 bits, so the sid has to be 255 or less to survive
    // it.
    zib::rtc::Bytes frame{static_cast<std::uint8_t>(sid)};
    for (const char c : std::string("typed\n")) {
        frame.push_back(static_cast<std::uint8_t>(c));
    }
    pc.channel("terminal")->receiveBinary(frame);
    // A snapshot that is not there counts as empty, so the wait simply goes on.
    ASSERT_TRUE(zibtest::waitUntil(
        [&] { return terminals.ringBufferSnapshot(sessionId).value_or(QByteArray()).contains("typed"); }));

    // The phone going away gives the session back to the host.
    send("disconnect");
    ASSERT_TRUE(waitForLog(QStringLiteral("Cleaning up session for ") + phoneId()));
    // There is no further wait here: the session has to be back with the host by the time the
    // cleanup line has been seen.
    EXPECT_EQ(terminals.session(sessionId)->holder(), QStringLiteral("host"));
    // Ends the session made above, as the terminal manager is shared by the process and is not
    // reset in this class's TearDown().
    terminals.disposeAll();
}

TEST_F(RemoteSessionRoutingTest, VideoPauseAndRefresh) {
    auto& pc = connectAndOpen();
    settle();
    ASSERT_EQ(capturePause.values, std::vector<bool>{false}); // resumed for the setup
    const auto& sender = *pc.senders[0];
    // Takes JSON rather than a bool, so the malformed value further down can travel the same path
    // as the valid ones.
    const auto pause = [&](nlohmann::json paused) {
        sendOn(pc, "input", {{"type", "set_video_paused"}, {"data", {{"paused", paused}}}});
        settle();
    };

    pause(true);
    EXPECT_EQ(capturePause.values, (std::vector<bool>{false, true}));
    ASSERT_FALSE(sender.applied.empty());
    // A pause acts in two places: the shared capture is paused, and the encoding sent to this
    // phone is switched off. The display is left alone.
    EXPECT_FALSE(sender.applied.back().encodings[0].active);
    EXPECT_TRUE(displayCalls.empty());

    // A paused phone gets no fresh picture.
    sendOnData(pc, {{"type", "refresh_video"}});
    settle();
    EXPECT_TRUE(displayCalls.empty());

    // Text instead of a bool: logged, nothing changes.
    pause("no");
    // The message is logged as serialized again, and nlohmann::json sorts object keys, so "data"
    // stands before "type" although it was written after it.
    EXPECT_TRUE(logged(QLatin1Char('[') + phoneId() + QStringLiteral("] Malformed set_video_paused: ") +
                       QStringLiteral(R"({"data":{"paused":"no"},"type":"set_video_paused"})")));
    EXPECT_EQ(capturePause.values.size(), 2u);

    // Resuming wakes the display; a refresh wakes it and asks for a fresh frame.
    pause(false);
    EXPECT_EQ(capturePause.values, (std::vector<bool>{false, true, false}));
    EXPECT_TRUE(sender.applied.back().encodings[0].active);
    EXPECT_EQ(displayCalls, std::vector<std::string>{"wake"});
    sendOnData(pc, {{"type", "refresh_video"}});
    settle();
    // The first wake comes from resuming; the refresh then adds a wake followed by a refresh, in
    // that order.
    EXPECT_EQ(displayCalls, (std::vector<std::string>{"wake", "wake", "refresh"}));
}

TEST_F(RemoteSessionRoutingTest, TheCaptureRunsWhileAnyPhoneWantsVideo) {
    auto& first = connectAndOpen();
    auto& second = connectOther(QStringLiteral("second-phone"), true);
    settle();
    // Returns the last value the capture was given. When a message changes nothing for the
    // capture, that is still the earlier value.
    const auto pause = [&](FakePc& pc, bool paused) {
        sendOn(pc, "input", {{"type", "set_video_paused"}, {"data", {{"paused", paused}}}});
        settle();
        return capturePause.values.back();
    };
    // With the second phone still watching, the value stays at false. It turns true when both have
    // paused, and a single phone resuming is enough to bring it back to false.
    EXPECT_FALSE(pause(first, true));
    EXPECT_TRUE(pause(second, true));
    EXPECT_FALSE(pause(first, false));
}

TEST_F(RemoteSessionRoutingTest, BroadcastsReachEveryPhoneWhoseInputChannelIsOpen) {
    auto& first = connectAndOpen();
    auto& second = connectOther(QStringLiteral("second-phone"), true);
    auto& connecting = connectOther(QStringLiteral("third-phone"), false);
    settle();
    const MethodChannel native(CursorService::kChannelName, ChannelSide::native);
    zibtest::runAsync(native.invokeMethod(QStringLiteral("onCursorChanged"), {{"imageData", "iVBO"},
                                                                              {"hotSpotX", 0},
                                                                              {"hotSpotY", 0},
                                                                              {"width", 8},
                                                                              {"height", 8},
                                                                              {"hash", "c2"}}));
    ASSERT_TRUE(zibtest::waitUntil([&] { return !inputFromHost(second, "cursor_image").empty(); }));
    // Exactly one, so the image is not repeated for the number of sessions. The third phone, whose
    // input channel never opened, must have been sent nothing on it.
    EXPECT_EQ(inputFromHost(first, "cursor_image").size(), 1u);
    EXPECT_TRUE(connecting.channel("input")->sentTexts.empty());
}

TEST_F(RemoteSessionRoutingTest, ARefusedCapturePauseIsSentAgainAtTheNextSynchronisation) {
    auto& pc = connectAndOpen();
    settle();
    // The capture refuses the next value, so the manager must not remember it as applied.
    capturePause.answer = false;
    sendOn(pc, "input", {{"type", "set_video_paused"}, {"data", {{"paused", true}}}});
    settle();
    EXPECT_EQ(capturePause.values, (std::vector<bool>{false, true}));
    capturePause.answer = true;
    // The phone repeats what it has already asked for, so a new call to the capture shows that the
    // refused value was still pending. The list then reads false, true (refused), true (accepted).
    sendOn(pc, "input", {{"type", "set_video_paused"}, {"data", {{"paused", true}}}});
    settle();
    EXPECT_EQ(capturePause.values, (std::vector<bool>{false, true, true}));
    sendOn(pc, "input", {{"type", "set_video_paused"}, {"data", {{"paused", true}}}});
    settle();
    EXPECT_EQ(capturePause.values.size(), 3u); // applied now: nothing more to send
}

TEST_F(RemoteSessionRoutingTest, LockPreventionFollowsTheSettingWhileStreaming) {
    zibtest::runAsync(DeviceStorage::shared().setPreventAutoLockEnabled(true));
    connectPhone();
    settle();
    // A connection that has made its offer does not count as streaming; the Connected state fired
    // below does.
    EXPECT_TRUE(autoLock.values.empty()); // not streaming yet
    zibtest::rtc::fire(connections.back()->onConnectionState, PcState::Connected);
    settle();
    EXPECT_EQ(autoLock.values, std::vector<bool>{true});

    zibtest::runAsync(DeviceStorage::shared().setPreventAutoLockEnabled(false));
    // Checked without settling first, because turning the setting off acts within the call that
    // stores it.
    EXPECT_EQ(autoLock.values, (std::vector<bool>{true, false})); // at once, through the setting's listener

    // A failed request is logged and sent again at the next synchronisation.
    autoLock.answer = false;
    zibtest::runAsync(DeviceStorage::shared().setPreventAutoLockEnabled(true));
    settle();
    EXPECT_TRUE(logged(QStringLiteral("Failed to enable automatic lock prevention")));
    autoLock.answer = true;
    // A signaling report serves as the next synchronisation here, since it changes neither the
    // setting nor the sessions.
    manager->onSignalingStateChanged();
    settle();
    // In order: enabled on connecting, released by the setting, the refused request, and its
    // repetition.
    EXPECT_EQ(autoLock.values, (std::vector<bool>{true, false, true, true}));
}

TEST_F(RemoteSessionRoutingTest, APreventionOvertakenBeforeItsTurnIsSkipped) {
    zibtest::runAsync(DeviceStorage::shared().setPreventAutoLockEnabled(true));
    // Keeps the first request unanswered, so that the changes made meanwhile have to queue behind
    // it.
    autoLock.hold = true;
    connectAndOpen();
    settle();
    ASSERT_EQ(autoLock.values, std::vector<bool>{true}); // in flight
    auto& setting = DeviceStorage::shared();
    zibtest::runAsync(setting.setPreventAutoLockEnabled(false)); // allow: queued
    zibtest::runAsync(setting.setPreventAutoLockEnabled(true));  // prevent: queued
    zibtest::runAsync(setting.setPreventAutoLockEnabled(false)); // allow: overtakes it
    // Cleared before the release, so that the requests which follow the first one are not held in
    // their turn.
    autoLock.hold = false;
    autoLock.release();
    settle();
    // The first true was already in flight. Of the queued false, true, false the middle one is
    // dropped, because the latest wish is false when its turn comes, while both requests to allow
    // locking are sent.
    EXPECT_EQ(autoLock.values, (std::vector<bool>{true, false, false}));
}

TEST_F(RemoteSessionRoutingTest, TheMenuBarStatusFollowsTheSessions) {
    // This phone is paired but never connects, so it counts among the paired devices and not among
    // the connected ones. It has a name, while the fixture's own phone is listed as "iOS Device".
    zibtest::runAsync(DeviceStorage::shared().addPairedClient(
        PairedClient{QStringLiteral("named-phone"),
                     QString::fromStdString(RelayPhone("named-phone").publicKey), QStringLiteral("Pixel")}));
    connectPhone();
    settle();
    ASSERT_FALSE(statusUpdates().empty());
    EXPECT_EQ(statusUpdates().back(), (nlohmann::json{{"isConnectedToServer", true},
                                                      {"isStreaming", false},
                                                      {"connectedClientCount", 0},
                                                      {"pairedDeviceCount", 2},
                                                      {"pairedDeviceNames", {"iOS Device", "Pixel"}},
                                                      {"statusMessage", "Waiting"},
                                                      {"errorMessage", ""}}));
    zibtest::rtc::fire(connections.back()->onConnectionState, PcState::Connected);
    settle();
    EXPECT_EQ(statusUpdates().back()["statusMessage"], "Streaming");
    EXPECT_EQ(statusUpdates().back()["isStreaming"], true);
    EXPECT_EQ(manager->connectedClientCount(), 1);

    connectOther(QStringLiteral("second-phone"), true);
    settle();
    // The number appears once more than one phone is streaming; with a single one the text was
    // just "Streaming".
    EXPECT_EQ(statusUpdates().back()["statusMessage"], "Streaming (2)");
    EXPECT_EQ(manager->connectedClientCount(), 2);

    // Two ways to leave the count: one phone is reported Disconnected, the other Failed. Together
    // they take it from 2 to 0, and the cleanup is awaited for the failed one.
    zibtest::rtc::fire(connections[0]->onConnectionState, PcState::Disconnected);
    zibtest::rtc::fire(connections[1]->onConnectionState, PcState::Failed);
    ASSERT_TRUE(waitForLog(QStringLiteral("Cleaning up session for second-phone")));
    settle();
    EXPECT_EQ(statusUpdates().back()["statusMessage"], "Waiting");
    EXPECT_EQ(statusUpdates().back()["connectedClientCount"], 0);
}

// Shutdown.

TEST_F(RemoteSessionRoutingTest, ShutdownReleasesTheMachineOnceAndLeavesNothingRunning) {
    zibtest::runAsync(DeviceStorage::shared().setPreventAutoLockEnabled(true));
    auto& pc = connectAndOpen();
    settle();
    ASSERT_EQ(autoLock.values, std::vector<bool>{true});
    // Kept so that the late message below carries the current generation and cannot be turned away
    // merely as one from a superseded session.
    const auto generation = sessions.back()->generation();

    auto first = manager->shutdown();
    // A second call hands back the shutdown already under way, which is why the steps counted
    // below happen once.
    EXPECT_TRUE(first == manager->shutdown());
    zibtest::await(first);
    EXPECT_EQ(autoLock.values, (std::vector<bool>{true, false}));
    // The capture is left paused, so the last value sent has to be true.
    EXPECT_EQ(capturePause.values.back(), true);
    EXPECT_EQ(journalCount("close pc"), 1);
    EXPECT_EQ(callCount(cursorPlugIn, "stopMonitoring"), 1);
    EXPECT_FALSE(WindowManagerService::shared().isMonitoring());
    EXPECT_TRUE(captureEvent("dispose stream1"));
    EXPECT_EQ(log.messages(QStringLiteral("Signaling")).count(QStringLiteral("Disconnecting")), 1);
    // The monitor is not destroyed along with the shutdown, so its callbacks have to be emptied to
    // keep later network reports away from the manager.
    EXPECT_FALSE(monitor.onNetworkAvailable);
    EXPECT_FALSE(monitor.onNetworkUnavailable);

    // Nothing reaches the manager any more: a signaling message, a cursor
    // image, a channel message.
    const auto sent = pc.channel("data")->sentTexts.size();
    manager->onConnectRequest(phoneId(), nlohmann::json::object());
    manager->onSessionChunkedChannelMessage(phoneId(), generation,
                                            R"({"type":"ping","data":{"probeId":"p"}})");
    manager->onSessionDataChannelMessage(phoneId(),
                                         R"({"type":"key_input","data":{"type":"press","keyCode":1}})");
    const MethodChannel native(CursorService::kChannelName, ChannelSide::native);
    zibtest::runAsync(
        native.invokeMethod(QStringLiteral("onCursorChanged"), {{"imageData", "x"}, {"hash", "h"}}));
    zibtest::drainEvents();
    EXPECT_EQ(sessions.size(), 1u);
    EXPECT_EQ(pc.channel("data")->sentTexts.size(), sent);
    EXPECT_TRUE(inputPlugIn.calls.empty());
    EXPECT_TRUE(inputFromHost(pc, "cursor_image").empty());
    EXPECT_EQ(log.messages(QStringLiteral("Signaling")).count(QStringLiteral("Disconnecting")), 1);
}

// A signaling client whose disconnect fails after taking the host off the network.
class SignalingThatFailsToStop : public SignalingService {
public:
    QCoro::Task<void> disconnect() override {
        // The real disconnect runs to its end before the throw, so the host has left the relay and
        // what remains to be tested is how the manager takes the exception.
        auto disconnecting = SignalingService::disconnect();
        co_await disconnecting;
        throw std::runtime_error("socket stuck");
    }
};

class FailingShutdownTest : public RemoteSessionRoutingTest {
protected:
    void SetUp() override {
        // Put in place before the base set-up, so that the steps there find the failing client.
        signaling = std::make_unique<SignalingThatFailsToStop>();
        RemoteSessionRoutingTest::SetUp();
    }
};

TEST_F(FailingShutdownTest, AFailingStepIsLoggedAndTheOthersRun) {
    connectAndOpen();
    settle();
    zibtest::await(manager->shutdown());
    // The text of the exception ends up in the log line. The checks after it show that closing the
    // session, stopping the cursor monitor and releasing the capture do not depend on signaling
    // having stopped.
    EXPECT_TRUE(logged(QStringLiteral("Failed to stop signaling: socket stuck")));
    EXPECT_EQ(journalCount("close pc"), 1);
    EXPECT_EQ(callCount(cursorPlugIn, "stopMonitoring"), 1);
    EXPECT_TRUE(captureEvent("dispose stream1"));
}

TEST_F(RemoteSessionRoutingTest, ShutdownDuringASetupClosesTheStoredSession) {
    holdCapture = true;
    send("connect");
    ASSERT_TRUE(zibtest::waitUntil([&] { return !heldCaptures.empty(); }));
    // Started but not awaited yet, because the setup still hangs on the held capture. The next two
    // checks look at what shutdown does straight away: it cancels the deadline and pauses the
    // capture.
    auto stopping = manager->shutdown();
    EXPECT_TRUE(timers[0].cancelled());
    // The false comes from the setup, which resumed the capture; the true comes from the shutdown.
    EXPECT_EQ(capturePause.values, (std::vector<bool>{false, true}));
    releaseCapture();
    zibtest::await(stopping);
    EXPECT_TRUE(sessions.empty()); // the setup stopped at its next check
    EXPECT_TRUE(captureEvent("dispose stream1"));
}

// A host without a display has no desktop plug-ins. With a phone connected
// for what is a minute of window polls at the real period (the poll period
// is shortened here), and a second visit after it, each missing plug-in is
// logged once, not once per poll, event or connection.
class HeadlessHostLog : public SessionManagerTest {
protected:
    static constexpr std::chrono::milliseconds kPoll{5};
    // At 5 ms a poll, 60 polls take 300 ms, which stands for the minute in the test.
    static constexpr int kPollsInAMinute = 60;

    // Lets display calls go out on their native channel, which is one of those the test expects to
    // see logged as missing. Set in the constructor, so it holds before SetUp() begins.
    HeadlessHostLog() { nativeDisplayCalls = true; }
    void SetUp() override {
        // Emptied before the services are renewed, so that they start out with no native side to
        // talk to.
        ChannelRegistry::shared().clear();
        InputService::resetForTesting();
        WindowManagerService::resetForTesting(nullptr, kPoll);
        CursorService::resetForTesting();
        PermissionsService::resetForTesting();
        DisplayWakeService::resetForTesting();
        SessionManagerTest::SetUp();
    }
    void TearDown() override {
        SessionManagerTest::TearDown();
        // Puts the default poll period back, so the shortened one does not leak into later tests.
        WindowManagerService::resetForTesting();
    }
};

TEST_F(HeadlessHostLog, EachMissingPlugInIsLoggedOnce) {
    // The second visit shows that a new connection does not cause the missing plug-ins to be
    // logged again.
    for (int visit = 0; visit < 2; ++visit) {
        auto& pc = connectAndOpen();
        // Twenty moves in a row would give twenty lines if the missing input plug-in were logged
        // per event.
        for (int i = 0; i < 20; ++i) {
            pc.channel("input")->receiveText(
                nlohmann::json{{"type", "cursor_move"}, {"data", {{"x", 0.5}, {"y", 0.5}}}}.dump());
        }
        // Runs a local event loop for the 300 ms, because the window polls need events to be
        // processed; a plain sleep would hold them up.
        QEventLoop minute;
        QTimer::singleShot(kPoll * kPollsInAMinute, &minute, &QEventLoop::quit);
        minute.exec();
        send("disconnect");
        // The closes add up over the visits, so the first waits for 1 and the second for 2. The
        // next visit thus begins after the old connection has closed.
        ASSERT_TRUE(zibtest::waitUntil([&] { return journalCount("close pc") == visit + 1; }));
    }
    const QStringList lines = log.lines();
    for (const QString& channel :
         {MethodChannelInputBackend::kChannelName, MethodChannelWindowBackend::kChannelName,
          CursorService::kChannelName, DisplayWakeService::kChannel, QStringLiteral("app.zibdev.permissions")}) {
        SCOPED_TRACE(channel.toStdString());
        // Exactly one line per channel covers both sides: a missing plug-in is reported, and it is
        // not reported again.
        EXPECT_EQ(lines.filter(QStringLiteral("on channel ") + channel).size(), 1) << lines.join('\n').toStdString();
    }
}

} // namespace
