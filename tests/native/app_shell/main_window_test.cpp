// The main window: the remembered frame's checks, the two geometries, the
// close negotiation and the prompts.

#include "native/app_shell/app_state.h"
#include "native/app_shell/main_window.h"
#include "native/app_shell/terminal_window_geometry.h"
#include "tests/app/desktop/recording_native_handler.h"
#include "tests/support/async_test.h"

#include <QGuiApplication>
#include <QScreen>
#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

using zib::AppState;
using zib::ChannelRegistry;
using zib::ChannelSide;
using zib::MainWindow;
using zib::TerminalWindowGeometry;

// Checks the main window at two levels: the frame functions alone, with made-up texts and screens,
// and a real MainWindow joined to AppState over the channel. The window asks a recording handler
// before it closes, and requests sent as the logic travel through AppState to the window. Frames
// go through a settings file in a temporary folder, so a second window can read what the first one
// wrote.
TEST(TerminalWindowGeometry, ARememberedFrameIsUsedOnlyWhereItCanBeSeen) {
    const QList<QRect> screens{QRect(0, 0, 1280, 800)};
    const struct {
        const char* name;
        std::optional<QString> stored;
        // No value means the frame is refused. On the 1280x800 screen, origin (1200, 700) leaves
        // 80x100 in sight and is kept as it is, while x = 2000 lies wholly outside. A size of
        // 300x200 grows to 480x320, and fractions are cut off, not rounded: 600.9 becomes 600.
        std::optional<QRect> usable;
    } cases[] = {
        {"nothing stored", std::nullopt, std::nullopt},
        {"a frame on the screen", QStringLiteral("{{100, 50}, {900, 600}}"), QRect(100, 50, 900, 600)},
        {"too small: grown at the same origin", QStringLiteral("{{10, 20}, {300, 200}}"), QRect(10, 20, 480, 320)},
        {"partly on the screen", QStringLiteral("{{1200, 700}, {600, 400}}"), QRect(1200, 700, 600, 400)},
        {"on a screen no longer there", QStringLiteral("{{2000, 0}, {800, 600}}"), std::nullopt},
        {"empty", QStringLiteral("{{0, 0}, {0, 600}}"), std::nullopt},
        {"negative size", QStringLiteral("{{0, 0}, {-5, 600}}"), std::nullopt},
        {"reals", QStringLiteral("{{10.5, 20.25}, {900.0, 600.9}}"), QRect(10, 20, 900, 600)},
        {"not a frame", QStringLiteral("100,50 900x600"), std::nullopt},
        {"huge numbers", QStringLiteral("{{0, 0}, {99999999999, 600}}"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TerminalWindowGeometry::usableTerminalFrame(c.stored, screens), c.usable);
    }
    // Writing and parsing must be exact inverses. The negative x is legitimate, as a screen can
    // lie to the left of the primary one, and parsing alone checks no screens.
    EXPECT_EQ(TerminalWindowGeometry::parseFrame(TerminalWindowGeometry::frameText(QRect(-20, 30, 640, 480))),
              QRect(-20, 30, 640, 480));
}

class MainWindowTest : public ::testing::Test {
protected:
    MainWindowTest() {
        ChannelRegistry::shared().clear();
        // Member initialisers run before this body, so the window already exists here, and
        // whatever ties it to AppState has to hold across the reset.
        AppState::resetForTesting();
        AppState::shared().setupMethodChannel();
        logic.emplace(AppState::kChannel, ChannelSide::app);
    }
    ~MainWindowTest() override {
        // The window goes first, while the handler, the registry and the settings it refers to are
        // still there.
        window.reset();
        logic.reset();
        zibtest::drainEvents();
        ChannelRegistry::shared().clear();
    }

    QTemporaryDir folder;
    // Declared after the folder, so it is destroyed first and any last write still finds the
    // directory.
    QSettings settings{folder.filePath(QStringLiteral("shell.ini")), QSettings::IniFormat};
    std::optional<zibtest::RecordingNativeHandler> logic;
    std::unique_ptr<MainWindow> window = std::make_unique<MainWindow>(settings);
};

TEST_F(MainWindowTest, StartsHiddenAndCompactThenBecomesTheWorkspace) {
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(window->size(), MainWindow::kCompactSize);
    EXPECT_EQ(window->minimumSize(), MainWindow::kCompactSize);
    // Equal minimum and maximum sizes keep the compact window from being resized.
    EXPECT_EQ(window->maximumSize(), MainWindow::kCompactSize);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("ZIB Host"));

    window->setWorkspaceMode(true);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("ZIB Terminal"));
    EXPECT_EQ(window->size(), MainWindow::kWorkspaceSize);
    EXPECT_EQ(window->minimumSize(), MainWindow::kWorkspaceMinimum);
    // Nothing is remembered in the fresh settings file, so the default size is centred on the
    // available area of the screen.
    EXPECT_EQ(window->geometry().center(), QGuiApplication::primaryScreen()->availableGeometry().center());
}

TEST_F(MainWindowTest, TheWorkspaceFrameIsRememberedAndReused) {
    window->setWorkspaceMode(true);
    window->showWindow();
    window->setGeometry(40, 30, 700, 500);
    // The frame need not be stored at the moment of the change, so the test waits for the text to
    // appear.
    ASSERT_TRUE(zibtest::waitUntil([&] {
        return settings.value(MainWindow::kFrameKey).toString() == QStringLiteral("{{40, 30}, {700, 500}}");
    })) << settings.value(MainWindow::kFrameKey).toString().toStdString();

    // A second window over the same settings stands for the next start; it must take the stored
    // frame instead of the centred default.
    MainWindow next(settings);
    next.setWorkspaceMode(true);
    EXPECT_EQ(next.geometry(), QRect(40, 30, 700, 500));
}

TEST_F(MainWindowTest, ClosingAsksTheLogicOnceAndHidesOnYes) {
    logic->hold(QStringLiteral("confirmWindowClose"));
    window->showWindow();
    window->close();
    window->close(); // a second click while the first is being answered
    ASSERT_TRUE(zibtest::waitUntil([&] { return logic->heldResults.size() == 1; }));
    // Gives a wrongly sent second question the chance to arrive before the calls are counted.
    zibtest::drainEvents();
    EXPECT_EQ(logic->calls, (std::vector<std::string>{"confirmWindowClose null"}));
    EXPECT_TRUE(window->isVisible());

    logic->heldResults.front().success(false);
    zibtest::drainEvents();
    EXPECT_TRUE(window->isVisible());

    // The "no" has ended the first negotiation, so this close must ask again, which shows as a
    // second held result.
    window->close();
    ASSERT_TRUE(zibtest::waitUntil([&] { return logic->heldResults.size() == 2; }));
    logic->heldResults.back().success(true);
    EXPECT_TRUE(zibtest::waitUntil([&] { return !window->isVisible(); }));
}

TEST_F(MainWindowTest, APromptShowsTheWindowAndPutsItBackAfterwards) {
    // Hidden: shown as the workspace for the prompt, hidden again afterwards.
    window->showForPrompt();
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->isWorkspaceMode());
    window->restoreAfterPrompt();
    EXPECT_FALSE(window->isVisible());

    // Already visible: left visible.
    window->showWindow();
    window->showForPrompt();
    window->restoreAfterPrompt();
    // Restoring undoes only what the prompt changed, so a window the user already had open stays
    // open.
    EXPECT_TRUE(window->isVisible());
}

TEST_F(MainWindowTest, TheLogicsWindowRequestsReachTheWindow) {
    const auto request = [](const char* method) {
        zibtest::runAsync(zib::MethodChannel(AppState::kChannel).invokeMethod(QString::fromLatin1(method)));
        // The call may be answered before the window has acted on it, so the remaining events run
        // before the visibility is checked.
        zibtest::drainEvents();
    };
    request("showMainWindow");
    EXPECT_TRUE(window->isVisible());
    request("hideMainWindow");
    EXPECT_FALSE(window->isVisible());
    // The window was hidden just before, so the restore that follows has to hide it again.
    request("showWindowForPrompt");
    EXPECT_TRUE(window->isVisible());
    request("restoreWindowAfterPrompt");
    EXPECT_FALSE(window->isVisible());
}

} // namespace
