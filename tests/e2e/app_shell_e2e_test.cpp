// The host as a desktop application, end to end: zib-host on a private Xvfb
// with openbox and, where asked for, a tint2 panel with a system tray. What it
// shows is read from the X server: its tray icon embedded in the panel, its
// main window (hidden or shown), the popover a click on the icon opens; the
// pointer and keys come through XTEST as a user's would.

#include "tests/support/accessibility_tree.h"
#include "tests/support/fake_screen_saver.h"
#include "tests/support/host_process.h"
#include "tests/support/host_window_probe.h"
#include "tests/support/openbox_process.h"
#include "tests/support/tray_process.h"
#include "tests/support/x_pattern.h"
#include "tests/support/x_server.h"
#include "tools/phone/phone_state.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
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
constexpr auto kPhoneWait = std::chrono::seconds(60);

// A desktop with a window manager, a tray when asked for, and a paired host on it.
class AppShellEndToEnd : public ::testing::Test {
protected:
    void startDesktop(bool withTray) {
        ASSERT_TRUE(paired.failure.isEmpty()) << paired.failure.toStdString();
        for (const QString& missing :
             {zibtest::OpenboxProcess::unavailable(), zibtest::TrayProcess::unavailable()}) {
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

    // Lets the test read the host's windows through the accessibility bus: a
    // session bus of the test's own starts that bus (named after the display
    // it sees), and Qt offers its widgets there only when asked to.
    void makeAccessible(zibtest::HostProcess& host) {
        bus.emplace(server.environment());
        ASSERT_FALSE(bus->address().isEmpty());
        host.useSessionBus(bus->address());
        host.setVariable(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        tree.emplace(bus->address());
        ASSERT_TRUE(tree->connect()) << tree->errorString().toStdString();
    }
    // The object of that name (and role, when given), once there is one.
    std::optional<zibtest::AccessibleNode> waitForNamed(const QString& name, const QString& role = {}) {
        const auto found = tree->waitFor([&](const zibtest::AccessibleNode& node) {
            return node.name == name && (role.isEmpty() || node.roleName == role);
        });
        return found.empty() ? std::nullopt : std::optional(found.front());
    }

    // zib-phone, for the host given, with its state in folder; its exit
    // status and output.
    static std::pair<int, QString> runPhone(const zibtest::HostProcess& host, const QString& folder,
                                            const QStringList& command) {
        QProcess phone;
        phone.setProcessEnvironment(host.environment());
        phone.setProcessChannelMode(QProcess::MergedChannels);
        phone.start(QStringLiteral(ZIB_PHONE_BINARY),
                    QStringList{QStringLiteral("--state"), folder, QStringLiteral("--server"),
                                host.serverUrl().toString()} +
                        command);
        if (!phone.waitForFinished(static_cast<int>(std::chrono::milliseconds(kPhoneWait).count()))) {
            phone.kill();
            phone.waitForFinished();
        }
        return {phone.exitStatus() == QProcess::NormalExit ? phone.exitCode() : -1,
                QString::fromUtf8(phone.readAll())};
    }

    zibtest::PairedHost paired{1};
    zibtest::XServer server;
    std::optional<zibtest::PrivateSessionBus> bus;
    std::optional<zibtest::AccessibilityTree> tree;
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

// The host's window and a phone share a session: the phone takes it and
// types, the window shows what the program drew, a click on the window takes
// the session back, and the phone is told and its typing goes nowhere.
TEST_F(AppShellEndToEnd, TheWindowAndAPhoneShareASessionAndTheWindowTakesItBack) {
    startDesktop(true);
    const auto icon = probe->waitForWindow(isTrayIcon);
    ASSERT_TRUE(icon) << paired.host.output().toStdString();
    probe->click(icon->area.center());
    ASSERT_TRUE(probe->waitForWindow(isPopover)) << paired.host.output().toStdString();
    probe->press(keycode::tab); // "Open ZIB Terminal"
    probe->press(keycode::space);
    const auto window = probe->waitForWindow(isShownMainWindow);
    ASSERT_TRUE(window) << paired.host.output().toStdString();
    ASSERT_TRUE(paired.host.waitForOutput(QStringLiteral("[TermMgr] Created session")));

    // The phone attaches to the host's session and takes it.
    const QString deviceId = zibphone::PhoneState(paired.phoneFolders.at(0)).identity({}).deviceId;
    QProcess phone;
    phone.setProcessEnvironment(paired.host.environment());
    phone.setProcessChannelMode(QProcess::MergedChannels);
    phone.start(QStringLiteral(ZIB_PHONE_BINARY),
                {QStringLiteral("--state"), paired.phoneFolders.at(0), QStringLiteral("--server"),
                 paired.host.serverUrl().toString(), QStringLiteral("shell")});
    QString phoneOutput;
    const auto phoneSays = [&](const QString& text) {
        return zibtest::waitUntil(
            [&] {
                phoneOutput += QString::fromUtf8(phone.readAll());
                return phoneOutput.contains(text);
            },
            kPhoneWait);
    };
    ASSERT_TRUE(paired.host.waitForOutput(QStringLiteral(" held by %1 (explicit)").arg(deviceId), kPhoneWait))
        << paired.host.output().toStdString();

    // Typed on the phone: the program paints the whole screen one colour.
    const zibtest::Rgb painted{200, 30, 40};
    phone.write(QStringLiteral("printf '\\033[48;2;%1;%2;%3m\\033[2J'; echo drawn-$((40+2))\n")
                    .arg(painted.r)
                    .arg(painted.g)
                    .arg(painted.b)
                    .toUtf8());
    ASSERT_TRUE(phoneSays(QStringLiteral("drawn-42"))) << phoneOutput.toStdString();

    // A click anywhere on the held terminal takes it back.
    const QPoint terminal(window->area.right() - window->area.width() / 4, window->area.center().y());
    probe->click(terminal);
    ASSERT_TRUE(paired.host.waitForOutput(QStringLiteral(" held by host (explicit)"), kPhoneWait))
        << paired.host.output().toStdString();
    EXPECT_TRUE(phoneSays(QStringLiteral("is now held by host; input is ignored")))
        << phoneOutput.toStdString();

    // With the cover gone, the window shows what the phone's typing drew.
    EXPECT_TRUE(zibtest::waitUntil([&] {
        const auto screen = server.grabRoot();
        return screen && zibtest::nearColour(screen->at(terminal.x(), terminal.y()), painted, 8);
    })) << paired.host.output().toStdString();

    // The phone's typing no longer reaches the program.
    phone.write("x");
    EXPECT_TRUE(paired.host.waitForOutput(QStringLiteral(" from non-holder %1").arg(deviceId), kPhoneWait))
        << paired.host.output().toStdString();
    phone.kill();
    phone.waitForFinished();
}

// A host with no phone shows the pairing screen at launch. The code is read
// from the window through the accessibility bus, as a screen reader would
// read it; zib-phone pairs with it, and the screen says so.
TEST_F(AppShellEndToEnd, AFreshHostPairsWithTheCodeItsWindowShows) {
    startDesktop(true);
    paired.host.stop();
    QTemporaryDir home;
    zibtest::HostProcess fresh(paired.relay, home.path());
    fresh.runOnDisplay(server.display());
    makeAccessible(fresh);
    fresh.launch();
    ASSERT_TRUE(probe->waitForWindow(isShownMainWindow)) << fresh.output().toStdString();
    const QRegularExpression shownCode(QStringLiteral("^([A-Z]{3}) \u2013 ([A-Z]{3})$"));
    const auto codes = tree->waitFor([&](const zibtest::AccessibleNode& node) {
        return node.roleName == QLatin1String("label") && shownCode.match(node.name).hasMatch();
    });
    ASSERT_EQ(codes.size(), 1u) << tree->problems().join(QLatin1Char('\n')).toStdString()
                                << fresh.output().toStdString();
    const QRegularExpressionMatch parts = shownCode.match(codes.front().name);
    const QString code = parts.captured(1) + parts.captured(2);

    QTemporaryDir phoneState;
    const auto [status, output] = runPhone(fresh, phoneState.path(), {QStringLiteral("pair"), code});
    EXPECT_EQ(status, 0) << output.toStdString() << fresh.output().toStdString();
    EXPECT_TRUE(waitForNamed(QStringLiteral("Paired Successfully!"))) << fresh.output().toStdString();
    EXPECT_EQ(fresh.stop(), 0) << fresh.output().toStdString();
}

// A damaged identity key at start: the window shows the recovery screen
// instead of the host. With the key file mended, a click on "Try Again"
// starts the host in the same process: it reaches the signaling server.
TEST_F(AppShellEndToEnd, ADamagedKeyShowsTheRecoveryScreenAndTryAgainStartsTheHost) {
    startDesktop(true);
    paired.host.stop();
    QFile key(paired.host.environment().value(QStringLiteral("ZIB_IDENTITY_KEY_FILE")));
    ASSERT_TRUE(key.open(QIODevice::ReadWrite)) << key.fileName().toStdString();
    const QByteArray intact = key.readAll();
    ASSERT_TRUE(key.resize(0) && key.write("AAAA") == 4); // keeps its private mode
    key.close();

    makeAccessible(paired.host);
    paired.host.launch();
    ASSERT_TRUE(probe->waitForWindow(isShownMainWindow)) << paired.host.output().toStdString();
    ASSERT_TRUE(waitForNamed(QStringLiteral("ZIB Host can't start"))) << paired.host.output().toStdString();
    EXPECT_TRUE(waitForNamed(QStringLiteral("Saved key data is damaged")));
    EXPECT_FALSE(paired.host.output().contains(QStringLiteral("[Signaling] Connected successfully")));

    ASSERT_TRUE(key.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(key.write(intact), intact.size());
    key.close();
    const auto tryAgain = waitForNamed(QStringLiteral("Try Again"), QStringLiteral("push button"));
    ASSERT_TRUE(tryAgain);
    const std::optional<QRect> button = tree->extents(*tryAgain);
    ASSERT_TRUE(button) << tree->errorString().toStdString();
    probe->click(button->center());
    EXPECT_TRUE(paired.host.waitForOutput(QStringLiteral("[Signaling] Connected successfully")))
        << paired.host.output().toStdString();
    EXPECT_TRUE(zibtest::waitUntil([&] {
        return tree
            ->find([](const zibtest::AccessibleNode& node) {
                return node.name == QLatin1String("ZIB Host can't start");
            })
            .empty();
    }));
    EXPECT_TRUE(paired.host.running());
}

TEST_F(AppShellEndToEnd, WithoutATrayTheWindowShowsAtLaunch) {
    startDesktop(false);
    EXPECT_TRUE(probe->waitForWindow(isShownMainWindow)) << paired.host.output().toStdString();
    EXPECT_TRUE(paired.host.waitForOutput(
        QStringLiteral("[MenuBar] No system tray on this desktop: showing the window at launch")));
}

} // namespace
