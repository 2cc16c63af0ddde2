// The native end of the app-host channel: the status the logic reports, the
// popover drawn from it, the tray's requests, and the quit negotiation.

#include "native/app_shell/app_state.h"
#include "native/app_shell/menu_bar.h"
#include "tests/app/desktop/recording_native_handler.h"
#include "tests/support/async_test.h"

#include <QLayout>
#include <QPushButton>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using zib::AppState;
using zib::ChannelRegistry;
using zib::ChannelSide;
using zib::ChannelValue;
using zib::MethodChannel;

// Drives the shared AppState through an in-process method channel, with a recording handler in the
// logic's place. Status goes in through call() and is read back from state() or from a MenuBarView
// built over it. Requests go the other way and are read from logic->calls, while quit and close
// answers come back by signal or callback, mostly after the event loop has run, so the tests wait
// before asserting. AppState and the channel registry outlive a single test, so the fixture resets
// both before each one.
class AppStateTest : public ::testing::Test {
protected:
    AppStateTest() {
        // The order matters: old registrations go first, then the state is reset, and only then
        // are its channel and the logic's handler set up on the empty registry.
        ChannelRegistry::shared().clear();
        AppState::resetForTesting(200ms);
        AppState::shared().setupMethodChannel();
        // The handler takes the app side, where AppState's own requests arrive; call() uses the
        // same channel name in the opposite direction.
        logic.emplace(AppState::kChannel, ChannelSide::app);
    }
    ~AppStateTest() override {
        logic.reset();
        // Work still queued runs here, after the handler has gone and before the registry is
        // emptied, so that it does not spill into the next test.
        zibtest::drainEvents();
        ChannelRegistry::shared().clear();
    }

    static AppState& state() { return AppState::shared(); }

    // A call from the logic; the native answer, or the error's code and message.
    static std::string call(const char* method, ChannelValue arguments) {
        try {
            const ChannelValue answer = zibtest::runAsync(
                MethodChannel(AppState::kChannel).invokeMethod(QString::fromLatin1(method), std::move(arguments)));
            // A null answer becomes the text "null", so success and refusal can be compared as
            // plain strings: a count of "3" yields "INVALID_ARGS / Expected count".
            return answer.dump();
        } catch (const zib::PlatformException& error) {
            return (error.code + QStringLiteral(" / ") + error.message).toStdString();
        }
    }

    // Every answer to a termination that was answered "later".
    static std::shared_ptr<std::vector<bool>> recordReplies() {
        auto replies = std::make_shared<std::vector<bool>>();
        // The connection has no context object and may outlast the test's local pointer, so the
        // lambda holds its own share of the vector.
        QObject::connect(&state(), &AppState::terminationReplied, [replies](bool terminate) {
            replies->push_back(terminate);
        });
        return replies;
    }

    // Optional, because it must be built after the registry is cleared and destroyed before the
    // last events are drained.
    std::optional<zibtest::RecordingNativeHandler> logic;
};

TEST_F(AppStateTest, UpdateStateSetsWhatItCarriesAndAlwaysTheError) {
    ASSERT_EQ(call("updateState", {{"isStreaming", true},
                                   {"pairedDeviceCount", 2},
                                   {"pairedDeviceNames", {"a", "b"}},
                                   {"errorMessage", "down"}}),
              "null");
    EXPECT_TRUE(state().status().isStreaming);
    EXPECT_EQ(state().status().pairedDeviceCount, 2);
    EXPECT_EQ(state().status().pairedDeviceNames, (QStringList{"a", "b"}));
    EXPECT_EQ(state().status().errorMessage, QStringLiteral("down"));

    // Only isStreaming, of the wrong kind for the rest: the others keep their
    // values and the error is cleared.
    ASSERT_EQ(call("updateState", {{"isStreaming", false}, {"pairedDeviceCount", "3"}, {"errorMessage", ""}}),
              "null");
    EXPECT_FALSE(state().status().isStreaming);
    EXPECT_EQ(state().status().pairedDeviceCount, 2);
    // No call has sent a status message, so the initial text is still there.
    EXPECT_EQ(state().status().statusMessage, QStringLiteral("Initializing..."));
    // An empty message is stored as no error, not as an empty string.
    EXPECT_EQ(state().status().errorMessage, std::nullopt);

    EXPECT_EQ(call("updateTerminalSessionCount", {{"count", 3}}), "null");
    EXPECT_EQ(state().status().terminalSessionCount, 3);
}

TEST_F(AppStateTest, MalformedRequestsAreRefused) {
    const struct {
        const char* method;
        ChannelValue arguments;
        const char* answer;
    } cases[] = {
        {"updateState", "text", "INVALID_ARGS / Expected dictionary"},
        {"updateTerminalSessionCount", {{"count", "3"}}, "INVALID_ARGS / Expected count"},
        {"updateTerminalSessionCount", nullptr, "INVALID_ARGS / Expected count"},
        {"notifyPairingComplete", 1, "INVALID_ARGS / Expected dictionary"},
        {"notifyPairingComplete", {{"deviceName", "phone"}}, "null"},
    };
    // A wrong type and a missing argument get the same refusal, as both count rows show; for a
    // finished pairing, a dictionary with only the device name is enough.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        EXPECT_EQ(call(c.method, c.arguments), c.answer);
    }
    // An unknown method ends in an exception type of its own, so this goes past call() and its
    // text form.
    EXPECT_THROW(zibtest::runAsync(MethodChannel(AppState::kChannel).invokeMethod(QStringLiteral("nope"))),
                 zib::MethodNotImplementedException);
}

// What the popover shows for a status.
TEST_F(AppStateTest, ThePopoverShowsStreamingSessionsAndPairedPhones) {
    // The view is built once, before any status arrives, so the checks below also prove that it
    // follows later changes.
    zib::MenuBarView view(state());
    // The counts choose the wording: 0 sessions has its own sentence, 1 is singular, 3 is plural,
    // and 0 phones leaves the line empty. The last row has sessions without streaming, so the
    // status line must not depend on the session count.
    const struct {
        bool streaming;
        int sessions;
        int paired;
        const char* status;
        const char* sessionLine;
        const char* pairedLine;
    } cases[] = {
        {false, 0, 0, "Waiting for connection", "No terminal sessions", ""},
        {true, 1, 1, "Streaming", "1 terminal session running", "1 device paired"},
        {false, 3, 2, "Waiting for connection", "3 terminal sessions running", "2 devices paired"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        ASSERT_EQ(call("updateState", {{"isStreaming", c.streaming}, {"pairedDeviceCount", c.paired}}), "null");
        ASSERT_EQ(call("updateTerminalSessionCount", {{"count", c.sessions}}), "null");
        EXPECT_EQ(view.statusText(), QLatin1String(c.status));
        EXPECT_EQ(view.streamingDotIsGreen(), c.streaming);
        EXPECT_EQ(view.sessionText(), QLatin1String(c.sessionLine));
        EXPECT_EQ(view.pairedText(), QLatin1String(c.pairedLine));
        // Every row has room for its whole text inside the popover's fixed size.
        view.show();
        // The texts have just changed; activating the layout recomputes it now, so the sizes below
        // belong to this case and not to the previous one.
        view.layout()->activate();
        EXPECT_LE(view.layout()->minimumSize().height(), zib::MenuBarView::kHeight);
        for (const char* title : {"Pair New Device...", "Open ZIB Terminal", "Settings", "Quit"}) {
            const QPushButton* row = view.action(QLatin1String(title));
            ASSERT_NE(row, nullptr) << title;
            EXPECT_GE(row->height(), row->fontMetrics().height()) << title;
            EXPECT_TRUE(view.rect().contains(row->geometry())) << title;
        }
    }
}

TEST_F(AppStateTest, TheTraysRowsAskTheLogic) {
    zib::MenuBarView view(state());
    int quit = 0;
    // Quit is a signal of the view and not a call to the logic, which is why four clicks give
    // three recorded calls.
    QObject::connect(&view, &zib::MenuBarView::quitRequested, [&quit] { ++quit; });
    for (const char* title : {"Pair New Device...", "Open ZIB Terminal", "Settings", "Quit"}) {
        view.action(QLatin1String(title))->click();
    }
    ASSERT_TRUE(zibtest::waitUntil([&] { return logic->calls.size() == 3; }));
    EXPECT_EQ(logic->calls, (std::vector<std::string>{"showPairing null", "showTerminal null", "showSettings null"}));
    EXPECT_EQ(quit, 1);
}

// The keys that move through the rows reach the same row on every opening,
// wherever the focus was left the last time.
TEST_F(AppStateTest, EveryOpeningStartsAtTheFirstRow) {
    zib::MenuBarView view(state());
    QPushButton* first = view.action(QStringLiteral("Pair New Device..."));
    view.show();
    // Asks the view for its focus widget, which does not require the window to be the active one.
    EXPECT_EQ(view.focusWidget(), first);
    // Moves the focus off the first row; without this the second opening would pass even if
    // nothing reset it.
    view.action(QStringLiteral("Settings"))->setFocus();
    view.hide();
    view.show();
    EXPECT_EQ(view.focusWidget(), first);
}

// The quit negotiation, by what the logic answers to "confirmQuit" and "quit".
TEST_F(AppStateTest, QuitAsksTheLogicThenWaitsForItsShutdown) {
    const auto replies = recordReplies();
    logic->answer(QStringLiteral("confirmQuit"), true);
    EXPECT_EQ(state().beginTermination(), AppState::TerminateReply::later);
    // A second request while the first is being answered starts nothing.
    EXPECT_EQ(state().beginTermination(), AppState::TerminateReply::later);
    ASSERT_TRUE(zibtest::waitUntil([&] { return replies->size() == 1; }));
    EXPECT_EQ(replies->front(), true);
    // A single "confirmQuit" shows that the second request joined the first, and "quit" is sent
    // only after the yes.
    EXPECT_EQ(logic->calls, (std::vector<std::string>{"confirmQuit null", "quit null"}));
}

TEST_F(AppStateTest, ARefusedQuitKeepsRunningAndMayBeAskedAgain) {
    const auto replies = recordReplies();
    logic->answer(QStringLiteral("confirmQuit"), false);
    ASSERT_EQ(state().beginTermination(), AppState::TerminateReply::later);
    ASSERT_TRUE(zibtest::waitUntil([&] { return replies->size() == 1; }));
    EXPECT_EQ(replies->front(), false);
    // The refusal has to end the negotiation, or the next request would be taken for a repeat and
    // ask nothing.
    EXPECT_FALSE(state().isTerminating());
    EXPECT_EQ(logic->calls, (std::vector<std::string>{"confirmQuit null"}));

    ASSERT_EQ(state().beginTermination(), AppState::TerminateReply::later);
    ASSERT_TRUE(zibtest::waitUntil([&] { return logic->calls.size() == 2; }));
}

TEST_F(AppStateTest, ALogicThatNeverFinishesItsShutdownIsLeftAfterTheFallback) {
    const auto replies = recordReplies();
    // Only "quit" is held. "confirmQuit" has no scripted answer here, and the termination still
    // goes on to the shutdown.
    logic->hold(QStringLiteral("quit"));
    ASSERT_EQ(state().beginTermination(), AppState::TerminateReply::later);
    // This state's fallback is 200 ms instead of 5 s.
    ASSERT_TRUE(zibtest::waitUntil([&] { return replies->size() == 1; }));
    EXPECT_EQ(replies->front(), true);
    // The late answer replies nothing more.
    logic->heldResults.front().success();
    zibtest::drainEvents();
    EXPECT_EQ(replies->size(), 1);
}

TEST_F(AppStateTest, WithoutTheChannelQuitAndCloseGoAtOnce) {
    // This reset is not followed by setupMethodChannel(), so the state has no channel even though
    // the fixture's handler is still registered.
    AppState::resetForTesting();
    EXPECT_EQ(state().beginTermination(), AppState::TerminateReply::now);
    std::optional<bool> close;
    state().confirmWindowClose([&close](bool answer) { close = answer; });
    // Checked without waiting: with nobody to ask, the callback runs before confirmWindowClose()
    // returns.
    EXPECT_EQ(close, true);
}

TEST_F(AppStateTest, WindowCloseFollowsTheLogicsAnswer) {
    // Only an explicit false keeps the window open. The text "no" and an error both let it close,
    // so a logic that answers badly cannot trap the user.
    const struct {
        const char* name;
        std::function<void(zibtest::RecordingNativeHandler&)> script;
        bool close;
    } cases[] = {
        {"yes", [](auto& handler) { handler.answer(QStringLiteral("confirmWindowClose"), true); }, true},
        {"no", [](auto& handler) { handler.answer(QStringLiteral("confirmWindowClose"), false); }, false},
        {"not a bool", [](auto& handler) { handler.answer(QStringLiteral("confirmWindowClose"), "no"); }, true},
        {"an error",
         [](auto& handler) { handler.fail(QStringLiteral("confirmWindowClose"), QStringLiteral("X"), {}); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One handler serves all the rows, so each script has to replace the answer set by the row
        // before.
        c.script(*logic);
        std::optional<bool> close;
        state().confirmWindowClose([&close](bool answer) { close = answer; });
        ASSERT_TRUE(zibtest::waitUntil([&] { return close.has_value(); }));
        EXPECT_EQ(*close, c.close);
    }
}

} // namespace
