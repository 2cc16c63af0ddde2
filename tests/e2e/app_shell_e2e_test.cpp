// The host as a desktop application, end to end: zib-host on a private Xvfb
// with openbox and, where asked for, a tint2 panel with a system tray. What it
// shows is read from the X server: its tray icon embedded in the panel, its
// main window (hidden or shown), the popover a click on the icon opens; the
// pointer and keys come through XTEST as a user's would.

#include "tests/support/host_process.h"
#include "tests/support/host_window_probe.h"
#include "tests/support/openbox_process.h"
#include "tests/support/tray_process.h"
#include "tests/support/x_server.h"

#include <gtest/gtest.h>

namespace {

using zibtest::HostWindow;
using zibtest::isPopover;
using zibtest::isShownMainWindow;
using zibtest::isShownWindowTitled;
using zibtest::isTrayIcon;
namespace keycode = zibtest::keycode;

constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 800;

// A desktop with a window manager, a tray when asked for, and a paired host on it.
class AppShellEndToEnd : public ::testing::Test {
protected:
    void startDesktop(bool withTray) {
        ASSERT_TRUE(paired.failure.isEmpty()) << paired.failure.toStdString();
        for (const QString& missing : {zibtest::OpenboxProcess::unavailable(), zibtest::TrayProcess::unavailable()}) {
            ASSERT_TRUE(missing.isEmpty()) << missing.toStdString();
        }
        ASSERT_TRUE(server.startXvfb(kScreenWidth, kScreenHeight)) << server.errorString().toStdString();
        windowManager = std::make_unique<zibtest::OpenboxProcess>(server.environment());
        ASSERT_TRUE(windowManager->start()) << windowManager->errorString().toStdString();
        if (withTray) {
            tray = std::make_unique<zibtest::TrayProcess>(server.environment());
            ASSERT_TRUE(tray->start()) << tray->errorString().toStdString();
        }
        probe = std::make_unique<zibtest::HostWindowProbe>(server.display());
        ASSERT_TRUE(probe->ok());
        paired.host.runOnDisplay(server.display());
        ASSERT_TRUE(paired.host.start()) << paired.host.output().toStdString();
    }

    void TearDown() override {
        if (paired.host.running()) {
            paired.host.stop();
        }
    }

    zibtest::PairedHost paired{1};
    zibtest::XServer server;
    std::unique_ptr<zibtest::OpenboxProcess> windowManager;
    std::unique_ptr<zibtest::TrayProcess> tray;
    std::unique_ptr<zibtest::HostWindowProbe> probe;
};

TEST_F(AppShellEndToEnd, WithATrayTheHostLivesThereAndQuitsThroughTheLogic) {
    startDesktop(true);
    const auto icon = probe->waitForWindow(isTrayIcon);
    ASSERT_TRUE(icon) << paired.host.output().toStdString();
    // Paired and permitted: nothing asks for the window, so none shows.
    ASSERT_TRUE(paired.host.waitForOutput(QStringLiteral("[RemoteSession] Initialized")));
    for (const HostWindow& window : probe->hostWindows()) {
        EXPECT_FALSE(isShownMainWindow(window)) << window.title.toStdString();
    }

    probe->click(icon->area.center());
    const auto popover = probe->waitForWindow(isPopover);
    ASSERT_TRUE(popover) << paired.host.output().toStdString();
    // The popover opens with the keyboard on its first row; the rows follow
    // in order: "Pair New Device...", "Open ZIB Terminal", "Settings",
    // "Quit". Tab to the second, Space: the terminal window with a new session.
    probe->press(keycode::tab);
    probe->press(keycode::space);
    const auto window = probe->waitForWindow(isShownMainWindow);
    ASSERT_TRUE(window) << paired.host.output().toStdString();
    EXPECT_EQ(window->title, QStringLiteral("ZIB Terminal"));
    EXPECT_EQ(window->area.size(), QSize(960, 600));
    ASSERT_TRUE(paired.host.waitForOutput(QStringLiteral("[TermMgr] Created session")));

    // Closing the last window while the session runs: the notice, whose
    // focused "Keep Running" closes it; the host stays in the tray.
    probe->requestClose(window->id);
    ASSERT_TRUE(probe->waitForWindow(isShownWindowTitled(QStringLiteral("Keep terminal sessions running?"))))
        << paired.host.output().toStdString();
    probe->press(keycode::space);
    EXPECT_TRUE(zibtest::waitUntil([&] { return !probe->any(isShownMainWindow); }));
    EXPECT_TRUE(paired.host.running());

    // Quit from the popover: the warning about the running session, Tab to
    // "Quit & End Sessions", Space; the logic shuts down (it leaves the
    // signaling server, then ends the session), then the process ends.
    probe->click(icon->area.center());
    ASSERT_TRUE(probe->waitForWindow(isPopover)) << paired.host.output().toStdString();
    probe->press(keycode::tab);
    probe->press(keycode::tab);
    probe->press(keycode::tab);
    probe->press(keycode::space);
    ASSERT_TRUE(
        probe->waitForWindow(isShownWindowTitled(QStringLiteral("Quit ZIB and end 1 terminal session?"))))
        << paired.host.output().toStdString();
    probe->press(keycode::tab);
    probe->press(keycode::space);
    ASSERT_TRUE(zibtest::waitUntil([&] { return !paired.host.running(); }, std::chrono::seconds(20)))
        << paired.host.output().toStdString();
    EXPECT_EQ(paired.host.exitCode(), 0) << paired.host.output().toStdString();
    const QString output = paired.host.output();
    const qsizetype disconnecting = output.indexOf(QStringLiteral("[Signaling] Disconnecting"));
    EXPECT_GE(disconnecting, 0) << output.toStdString();
    EXPECT_GT(output.indexOf(QStringLiteral("[TermMgr] Disposed session")), disconnecting)
        << output.toStdString();
}

TEST_F(AppShellEndToEnd, WithoutATrayTheWindowShowsAtLaunch) {
    startDesktop(false);
    EXPECT_TRUE(probe->waitForWindow(isShownMainWindow)) << paired.host.output().toStdString();
    EXPECT_TRUE(paired.host.waitForOutput(
        QStringLiteral("[MenuBar] No system tray on this desktop: showing the window at launch")));
}

} // namespace
