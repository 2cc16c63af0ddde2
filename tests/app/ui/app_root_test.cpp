// The application root: which screen it shows, the flow between them, and
// its answers to the native shell (close, quit, the tray's requests), with
// the lifecycle prompts answered as a user would.

#include "app/desktop/app_host_service.h"
#include "app/identity/device_storage.h"
#include "app/terminal/terminal_session_manager.h"
#include "app/ui/app_root.h"
#include "app/ui/host_terminal_view.h"
#include "app/ui/pairing_onboarding_view.h"
#include "app/ui/settings_view.h"
#include "app/ui/terminal_pane.h"
#include "tests/app/desktop/recording_native_handler.h"
#include "tests/app/identity/test_storage.h"
#include "tests/support/async_test.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

using zib::AppHostService;
using zib::AppRoot;
using zib::ChannelRegistry;
using zib::ChannelSide;
using zib::ChannelValue;
using zib::MethodChannel;
using zib::PromptDialog;
using zib::TerminalSessionManager;

// Holds the native side of the host channel and the root under test. The root is made by start()
// and not by the constructor, so a test can set up the pairing first and the root finds it there.
class AppRootTest : public ::testing::Test {
protected:
    AppRootTest() {
        // The registry, the session manager and the host service are shared by the whole process,
        // so what an earlier test left in them would otherwise reach this one.
        ChannelRegistry::shared().clear();
        TerminalSessionManager::resetForTesting();
        AppHostService::resetForTesting();
        // The storage works on this fixture's own folder and keys, and its loading is awaited
        // because the tests and the root ask it for paired clients right away.
        zibtest::useTestStorage(QStringLiteral("http://127.0.0.1:9"), folder.path(), keys);
        zibtest::runAsync(zib::DeviceStorage::shared().initialize());
        // An optional, so that the handler can be made here, after clear(): made as a plain member
        // it would come first and lose its place in the registry.
        shell.emplace(AppHostService::kChannel, ChannelSide::native);
    }
    // The root goes first, while the manager and the shell it talks to still exist. Events still
    // queued then run before the registry is cleared and before the folder and keys go with the
    // members.
    ~AppRootTest() override {
        root.reset();
        TerminalSessionManager::resetForTesting();
        shell.reset();
        zibtest::drainEvents();
        ChannelRegistry::shared().clear();
    }

    // Waits until the client is stored, so a root started afterwards already finds a paired phone.
    void pairAPhone() {
        zibtest::runAsync(zib::DeviceStorage::shared().addPairedClient(
            {QStringLiteral("phone-1"), QStringLiteral("key"), QStringLiteral("Phone")}));
    }

    // A root whose permissions are as given, once its first check ran.
    AppRoot& start(bool permissions) {
        // Permissions, terminal view, reconnecting and shutdown are replaced here, while sessions
        // and storage stay the shared objects, so what a test does to those is what the root sees.
        zib::AppRootEnvironment environment;
        // The plain yes or no here and the status of each permission below come from the same
        // flag, so the two answers cannot disagree.
        environment.hasAllPermissions = [permissions]() -> QCoro::Task<bool> { co_return permissions; };
        environment.permissions.check = [permissions]() -> QCoro::Task<zib::PermissionsStatus> {
            co_return zib::PermissionsStatus{{zib::permissions::kScreenRecording, permissions},
                                             {zib::permissions::kAccessibility, permissions}};
        };
        environment.sessions = &TerminalSessionManager::shared();
        environment.storage = &zib::DeviceStorage::shared();
        environment.terminalView = [](const auto&, QWidget* parent) { return new QWidget(parent); };
        environment.reconnect = [this] { ++reconnects; };
        // Counts the call and hands back a task with nothing to wait for, so a quit can complete
        // within the test.
        environment.shutdownManager = [this] {
            ++shutdowns;
            return zib::spawn([]() -> QCoro::Task<void> { co_return; }());
        };
        root = std::make_unique<AppRoot>(std::move(environment));
        // The permission check is asynchronous, and a test that went on while the screen is still
        // loading would read the wrong one. EXPECT is used because ASSERT does not compile in a
        // function that returns a value.
        EXPECT_TRUE(zibtest::waitUntil([&] { return root->screen() != AppRoot::Screen::loading; }));
        return *root;
    }

    // The shell asks the logic.
    static ChannelValue ask(const char* method) {
        // Holds the test until the answer is there. A question that opens a prompt needs
        // startAsking instead, as the click that answers it comes later in the same test.
        return zibtest::runAsync(MethodChannel(AppHostService::kChannel, ChannelSide::native)
                                     .invokeMethod(QString::fromLatin1(method)));
    }
    // Starts asking without waiting for the answer.
    static zib::Future<ChannelValue> startAsking(const char* method) {
        return zib::spawn(MethodChannel(AppHostService::kChannel, ChannelSide::native)
                              .invokeMethod(QString::fromLatin1(method)));
    }

    // The prompt on screen now, if any.
    static PromptDialog* shownPrompt() {
        // Prompts are windows of their own, so they are found among the top-level widgets. One
        // already closed can stay in that list until it is deleted, hence the check for
        // visibility.
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* dialog = qobject_cast<PromptDialog*>(widget); dialog && dialog->isVisible()) {
                return dialog;
            }
        }
        return nullptr;
    }
    // The prompt on screen, once there is one.
    static PromptDialog* openPrompt() {
        // Stays null when the wait gives up. The assignment inside the condition keeps the dialog
        // that the last poll found.
        PromptDialog* found = nullptr;
        (void)zibtest::waitUntil([&found] { return (found = shownPrompt()) != nullptr; });
        return found;
    }

    // The names of the recorded calls in order, without their arguments. Session count updates are
    // left out, because they would turn up among the window calls that the tests compare as exact
    // lists.
    std::vector<std::string> shellCalls() const {
        std::vector<std::string> methods;
        for (const std::string& call : shell->calls) {
            if (!call.starts_with("updateTerminalSessionCount")) {
                // A call is recorded as its name, a space and its arguments. Without a space find
                // gives npos, and substr then keeps the whole string.
                methods.push_back(call.substr(0, call.find(' ')));
            }
        }
        return methods;
    }

    QTemporaryDir folder;
    zibtest::FakePrivateKeyStore::Contents keys;
    std::optional<zibtest::RecordingNativeHandler> shell;
    std::unique_ptr<AppRoot> root;
    // Raised by the environment's callbacks. start() does not set them back, so a test that starts
    // a second root goes on counting from the first.
    int reconnects = 0;
    int shutdowns = 0;
};

// Permissions come before pairing: with both lacking, the permissions screen wins. Only the
// onboarding screens ask the shell for the main window; with everything in place it is not asked
// for.
TEST_F(AppRootTest, TheFirstScreenFollowsPermissionsAndPairing) {
    const struct {
        bool permissions;
        bool paired;
        AppRoot::Screen screen;
        bool windowShown;
    } cases[] = {
        {true, true, AppRoot::Screen::terminalWindow, false},
        {true, false, AppRoot::Screen::pairing, true},
        {false, true, AppRoot::Screen::permissions, true},
        {false, false, AppRoot::Screen::permissions, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "permissions " << c.permissions << ", paired " << c.paired);
        // The cases share one storage, so each brings the pairing to what it needs: the first adds
        // a phone, the second removes it, the third adds it again and the fourth removes it.
        if (c.paired && !zib::DeviceStorage::shared().hasPairedClients()) {
            pairAPhone();
        } else if (!c.paired) {
            zibtest::runAsync(zib::DeviceStorage::shared().clearPairedClients());
        }
        shell->calls.clear();
        start(c.permissions);
        EXPECT_EQ(root->screen(), c.screen);
        // The request to the shell goes through the event loop, so it is let through before the
        // calls are counted. The exact count also catches a window asked for twice.
        zibtest::drainEvents();
        const auto calls = shellCalls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "showMainWindow"), c.windowShown ? 1 : 0);
        // start() builds the new root before its assignment deletes the old one. Without this
        // reset two roots would exist at once on the same channel.
        root.reset();
    }
}

// The onboarding screens exist only while they are shown.
TEST_F(AppRootTest, OnboardingMovesOnToTheTerminalWindowAndReconnects) {
    start(false);
    ASSERT_EQ(root->screen(), AppRoot::Screen::permissions);
    EXPECT_EQ(root->findChildren<zib::PermissionsOnboardingView*>().size(), 1);
    root->onPermissionsComplete();
    // The screen value changes within the call, but the old view may be deleted only once events
    // run, so its absence is waited for instead of checked at once.
    EXPECT_EQ(root->screen(), AppRoot::Screen::pairing);
    EXPECT_TRUE(
        zibtest::waitUntil([&] { return root->findChildren<zib::PermissionsOnboardingView*>().isEmpty(); }));
    EXPECT_EQ(root->findChildren<zib::PairingOnboardingView*>().size(), 1);
    // Reaching the pairing step does not reconnect yet. The count goes from 0 to 1 when onboarding
    // ends.
    EXPECT_EQ(reconnects, 0);
    root->completeOnboarding(); // the pairing step's "Skip"
    EXPECT_EQ(root->screen(), AppRoot::Screen::terminalWindow);
    EXPECT_EQ(reconnects, 1);
    EXPECT_TRUE(
        zibtest::waitUntil([&] { return root->findChildren<zib::PairingOnboardingView*>().isEmpty(); }));

    // With a phone paired meanwhile, the permissions step goes straight on.
    root.reset();
    pairAPhone();
    // Permissions are still refused at the start, so the root does stop at the permissions step,
    // and it is onPermissionsComplete that has to skip pairing.
    start(false);
    root->onPermissionsComplete();
    EXPECT_EQ(root->screen(), AppRoot::Screen::terminalWindow);
}

TEST_F(AppRootTest, TheTraysRequestsSwitchTheTerminalWindow) {
    pairAPhone();
    start(true);
    // The root opens on its settings, which is why no session exists until the first showTerminal
    // below.
    EXPECT_TRUE(root->settingsVisible().value());
    EXPECT_NE(qobject_cast<zib::SettingsView*>(root->terminalWindow()->settingsScreen()), nullptr);
    ask("showTerminal");
    EXPECT_FALSE(root->settingsVisible().value());
    // "Open ZIB Terminal" without a session makes one of 24 x 80, and the
    // window shows its terminal instead of the settings.
    const auto session = TerminalSessionManager::shared().activeSession();
    ASSERT_TRUE(session);
    EXPECT_EQ(root->terminalWindow()->settingsScreen(), nullptr);
    EXPECT_NE(root->terminalWindow()->terminalPane()->view(), nullptr);
    EXPECT_EQ(TerminalSessionManager::shared().sessions().size(), 1u);
    ask("showTerminal");
    // The second request finds the session made by the first and shows it, so the count stays at
    // 1.
    EXPECT_EQ(TerminalSessionManager::shared().sessions().size(), 1u);
    ask("showSettings");
    EXPECT_TRUE(root->settingsVisible().value());
    // Leaves the settings first. They are open at this point, and showPairing would otherwise pass
    // the check without doing anything.
    ask("showTerminal");
    ask("showPairing");
    EXPECT_TRUE(root->settingsVisible().value());
}

TEST_F(AppRootTest, QuitWithoutSessionsNeedsNoQuestionAndShutsDownOnce) {
    start(true);
    EXPECT_EQ(ask("confirmQuit"), true);
    EXPECT_EQ(shownPrompt(), nullptr); // a prompt would still be up: it answers the question
    // Both requests are started before either is awaited, so the second can arrive while the first
    // is under way. Each must get its answer, yet the manager is shut down only once.
    auto first = startAsking("quit");
    auto second = startAsking("quit");
    zibtest::await(first);
    zibtest::await(second);
    EXPECT_EQ(shutdowns, 1);
}

TEST_F(AppRootTest, QuitWithSessionsAsksAndADeclineRestoresTheWindow) {
    pairAPhone();
    start(true);
    // Two sessions, so that the title checked below has to carry the number and the plural.
    TerminalSessionManager::shared().createSession();
    TerminalSessionManager::shared().createSession();
    // Drops what starting the root sent to the shell, as the lists below are compared whole.
    shell->calls.clear();

    auto declining = startAsking("confirmQuit");
    PromptDialog* prompt = openPrompt();
    ASSERT_NE(prompt, nullptr);
    EXPECT_EQ(prompt->title(), QStringLiteral("Quit ZIB and end 2 terminal sessions?"));
    prompt->cancelButton()->click();
    EXPECT_EQ(zibtest::await(declining), false);
    // The answer can be there before the shell has received the last window call, so the queue is
    // emptied before the calls are read.
    zibtest::drainEvents();
    EXPECT_EQ(shellCalls(), (std::vector<std::string>{"showWindowForPrompt", "restoreWindowAfterPrompt"}));

    // The second round agrees. Cleared first, the list then shows that no restore follows a yes:
    // the window stays up for the quit.
    shell->calls.clear();
    auto agreeing = startAsking("confirmQuit");
    openPrompt()->confirmButton()->click();
    EXPECT_EQ(zibtest::await(agreeing), true);
    zibtest::drainEvents();
    EXPECT_EQ(shellCalls(), (std::vector<std::string>{"showWindowForPrompt"}));
}

TEST_F(AppRootTest, TheCloseNoticeCanBeSuppressedForGood) {
    pairAPhone();
    start(true);
    EXPECT_EQ(ask("confirmWindowClose"), true); // no sessions: no notice
    // From here on a session is running, so the question opens the notice instead of being
    // answered at once.
    TerminalSessionManager::shared().createSession();

    // "Cancel" with the box ticked stores nothing.
    auto cancelling = startAsking("confirmWindowClose");
    PromptDialog* notice = openPrompt();
    ASSERT_NE(notice, nullptr);
    // Only one notice at a time: a second question is answered no at once.
    EXPECT_EQ(ask("confirmWindowClose"), false);
    notice->checkBox()->setChecked(true);
    notice->cancelButton()->click();
    EXPECT_EQ(zibtest::await(cancelling), false);
    EXPECT_FALSE(zib::DeviceStorage::shared().isTerminalCloseNoticeSuppressed());

    // The same tick, now with the confirm button: the choice is stored only together with a yes.
    auto keeping = startAsking("confirmWindowClose");
    notice = openPrompt();
    ASSERT_NE(notice, nullptr);
    notice->checkBox()->setChecked(true);
    notice->confirmButton()->click();
    EXPECT_EQ(zibtest::await(keeping), true);
    EXPECT_TRUE(zib::DeviceStorage::shared().isTerminalCloseNoticeSuppressed());
    // The session still runs, so this yes comes from the stored choice. A plain ask is enough,
    // because no dialog has to be answered.
    EXPECT_EQ(ask("confirmWindowClose"), true);
    EXPECT_EQ(shownPrompt(), nullptr);
}

TEST_F(AppRootTest, TheSessionCountReachesTheTray) {
    start(true);
    TerminalSessionManager::shared().createSession();
    zibtest::drainEvents();
    std::vector<std::string> counts;
    // The reverse of the filter in shellCalls: only count updates are kept, with their arguments,
    // since those carry the number. The whole list is compared, so a missing first 0 or a repeated
    // 1 fails.
    for (const std::string& call : shell->calls) {
        if (call.starts_with("updateTerminalSessionCount")) {
            counts.push_back(call);
        }
    }
    EXPECT_EQ(counts, (std::vector<std::string>{R"(updateTerminalSessionCount {"count":0})",
                                                R"(updateTerminalSessionCount {"count":1})"}));
}

// What a button shows (and a screen reader reads): its text without the
// keyboard shortcut's marks.
std::string shownText(QWidget* button) {
    // In a button's raw text an ampersand marks the shortcut letter and a real one is written
    // twice, so text() could not be compared with "Quit & End Sessions" directly.
    return QAccessible::queryAccessibleInterface(button)->text(QAccessible::Name).toStdString();
}

TEST(LifecyclePrompts, TextsAndButtons) {
    const struct {
        std::unique_ptr<PromptDialog> dialog;
        const char* title;
        const char* confirm;
        bool checkBox;
        // The default button is the one Enter presses. It is Cancel where confirming ends sessions
        // and the confirm button in the close notice, which ends none; the two checks below make
        // sure that exactly one of them is the default.
        bool confirmFocused;
    } cases[] = {
        {PromptDialog::quitWarning(1), "Quit ZIB and end 1 terminal session?", "Quit & End Sessions", false,
         false},
        {PromptDialog::quitWarning(3), "Quit ZIB and end 3 terminal sessions?", "Quit & End Sessions", false,
         false},
        {PromptDialog::closeWindowNotice(), "Keep terminal sessions running?", "Keep Running", true, true},
        {PromptDialog::endSessionConfirmation(QStringLiteral("build")), "End \u201cbuild\u201d?",
         "End Session", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(c.dialog->title(), QString::fromUtf8(c.title));
        EXPECT_EQ(shownText(c.dialog->confirmButton()), c.confirm);
        EXPECT_EQ(shownText(c.dialog->cancelButton()), "Cancel");
        EXPECT_EQ(c.dialog->checkBox() != nullptr, c.checkBox);
        EXPECT_EQ(c.dialog->confirmButton()->isDefault(), c.confirmFocused);
        EXPECT_EQ(c.dialog->cancelButton()->isDefault(), !c.confirmFocused);
    }
    // The notice is a temporary that lives until the end of this statement, long enough for its
    // check box to be read.
    EXPECT_EQ(shownText(PromptDialog::closeWindowNotice()->checkBox()), "Don\u2019t show this again");
}

// A session's title is the program's: it shows as written, never as markup,
// and a long one is cut short.
TEST(LifecyclePrompts, ASessionTitleShowsAsWrittenAndShort) {
    const auto markup = PromptDialog::endSessionConfirmation(QStringLiteral("<img src=x><b>build</b>"));
    // Relies on the title being the first label among the dialog's children.
    const QLabel* title = markup->findChildren<QLabel*>().front();
    // A QLabel left to detect the format itself could take this title for rich text and render the
    // tags.
    EXPECT_EQ(title->textFormat(), Qt::PlainText);
    EXPECT_EQ(markup->title(), QStringLiteral("End \u201c<img src=x><b>build</b>\u201d?"));
    // Of the 5000 characters 79 are kept and the ellipsis is the 80th. The quotation marks and the
    // question mark come on top of that.
    const auto longTitle = PromptDialog::endSessionConfirmation(QString(5000, QLatin1Char('x')));
    EXPECT_EQ(longTitle->title(), QStringLiteral("End \u201c") + QString(79, QLatin1Char('x')) +
                                      QChar(0x2026) + QStringLiteral("\u201d?"));
}

} // namespace
