// app_shell_screenshots OUTDIR: pictures of zib-host as a desktop
// application, for a person to look at. The host runs on a private Xvfb with
// openbox and a tint2 tray and is driven through XTEST as a user would drive
// it; each state is grabbed from the X server (GetImage of the root window)
// once it has stopped changing and written to OUTDIR as a PNG, whose path is
// printed. First an unpaired host: the onboarding in the compact window and
// the popover without paired phones. Then a paired one: the tray icon and the
// popover while waiting, the terminal window with a colour test in its
// session, the popover with a terminal session, the close notice, a second
// session that a phone started and holds (zib-phone shell running top), the
// sidebar collapsed, a phone streaming (zib-phone watch), the quit warning.
// Exit status 1 with the reason when a state cannot be reached or its picture
// is a single colour. scripts/screenshots builds and runs it inside
// scripts/netns-run: the host reaches nothing but the loopback relay.

#include "tests/support/host_process.h"
#include "tests/support/host_window_probe.h"
#include "tests/support/openbox_process.h"
#include "tests/support/tray_process.h"
#include "tests/support/x_server.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>

namespace {

using namespace std::chrono_literals;
using zibtest::HostProcess;
using zibtest::HostWindow;
using zibtest::HostWindowProbe;
namespace keycode = zibtest::keycode;

constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 800;
// A picture counts as drawn once two grabs this far apart are alike; one that
// keeps changing (an animation) is taken as it is after the timeout.
constexpr auto kSettleInterval = 150ms;
constexpr auto kSettleTimeout = 3s;
// The slice of the tray panel shown around the icon.
constexpr int kTrayShotWidth = 160;
constexpr auto kStreamingTimeout = 60s;
constexpr auto kQuitTimeout = 20s;
// Lines of the host's output shown with a failure.
constexpr int kOutputTail = 40;

// A state that could not be reached or pictured; main reports it.
class Failure : public std::runtime_error {
public:
    explicit Failure(const QString& what)
        : std::runtime_error(what.toStdString()) {}
};

void require(bool condition, const QString& failure) {
    if (!condition) {
        throw Failure(failure);
    }
}

// Grabs parts of the X server's screen and writes them as numbered PNGs.
class Camera {
public:
    Camera(zibtest::XServer& server, QDir folder)
        : _server(server)
        , _folder(std::move(folder)) {}

    // The area of the screen as it is now.
    QImage grab(const QRect& area) {
        require(QRect(0, 0, kScreenWidth, kScreenHeight).contains(area),
                QStringLiteral("%1,%2 %3x%4 lies off the screen")
                    .arg(area.x())
                    .arg(area.y())
                    .arg(area.width())
                    .arg(area.height()));
        const std::optional<zibtest::RgbImage> root = _server.grabRoot();
        require(root.has_value(), QStringLiteral("cannot read the screen: ") + _server.errorString());
        const QImage screen(root->pixels.data(), root->width, root->height, root->stride(),
                            QImage::Format_RGB888);
        return screen.copy(area);
    }

    // Writes what area() gives, once neither the place nor the picture
    // changes any more, as "NN-name.png" and prints its path. The place is
    // asked again each time: a window manager may still be placing a window
    // that was just shown.
    void shoot(const QString& name, const std::function<QRect()>& area) {
        QRect place = area();
        QImage picture = grab(place);
        for (auto waited = 0ms; waited < kSettleTimeout; waited += kSettleInterval) {
            (void)zibtest::waitUntil([] { return false; }, kSettleInterval);
            const QRect now = area();
            QImage again = grab(now);
            if (now == place && again == picture) {
                break;
            }
            place = now;
            picture = std::move(again);
        }
        require(!isSingleColour(picture),
                QStringLiteral("the picture of %1 is a single colour: nothing was drawn there").arg(name));
        const QString path =
            _folder.filePath(QStringLiteral("%1-%2.png").arg(++_count, 2, 10, QLatin1Char('0')).arg(name));
        require(picture.save(path, "PNG"), QStringLiteral("cannot write ") + path);
        std::printf("%s (%dx%d)\n", QFile::encodeName(path).constData(), picture.width(), picture.height());
        std::fflush(stdout);
    }

    void shoot(const QString& name, const QRect& area) {
        shoot(name, [area] { return area; });
    }

    int count() const { return _count; }

private:
    static bool isSingleColour(const QImage& picture) {
        for (int y = 0; y < picture.height(); ++y) {
            for (int x = 0; x < picture.width(); ++x) {
                if (picture.pixel(x, y) != picture.pixel(0, 0)) {
                    return false;
                }
            }
        }
        return true;
    }

    zibtest::XServer& _server;
    QDir _folder;
    int _count = 0;
};

// The private desktop: Xvfb, openbox, tint2, and the probe of the host's windows on it.
class Desktop {
public:
    Desktop() {
        for (const QString& missing :
             {zibtest::OpenboxProcess::unavailable(), zibtest::TrayProcess::unavailable()}) {
            require(missing.isEmpty(), missing);
        }
        require(server.startXvfb(kScreenWidth, kScreenHeight), server.errorString());
        _windowManager = std::make_unique<zibtest::OpenboxProcess>(server.environment());
        require(_windowManager->start(), _windowManager->errorString());
        _tray = std::make_unique<zibtest::TrayProcess>(server.environment());
        require(_tray->start(), _tray->errorString());
        probe = std::make_unique<HostWindowProbe>(server.display());
        require(probe->ok(), QStringLiteral("cannot connect to ") + server.display());
    }

    zibtest::XServer server;
    std::unique_ptr<HostWindowProbe> probe;

private:
    std::unique_ptr<zibtest::OpenboxProcess> _windowManager;
    std::unique_ptr<zibtest::TrayProcess> _tray;
};

// What is done with one host on the desktop: its windows, the user's clicks
// and keys, and the pictures of them.
class Session {
public:
    Session(Desktop& desktop, Camera& camera, HostProcess& host)
        : _probe(*desktop.probe)
        , _camera(camera) {
        host.runOnDisplay(desktop.server.display());
        host.launch();
        _icon = window(zibtest::isTrayIcon, QStringLiteral("the tray icon in the tray"));
    }

    HostWindow window(const std::function<bool(const HostWindow&)>& wanted, const QString& what) {
        const auto found = _probe.waitForWindow(wanted);
        require(found.has_value(), QStringLiteral("no %1 showed").arg(what));
        return *found;
    }

    void waitUntilGone(const std::function<bool(const HostWindow&)>& wanted, const QString& what) {
        require(zibtest::waitUntil([&] { return !_probe.any(wanted); }),
                QStringLiteral("%1 stayed").arg(what));
    }

    // A slice of the tray's panel around the icon.
    QRect trayArea() const {
        const QRect panel = _icon.outerArea;
        const int left = std::clamp(_icon.area.center().x() - kTrayShotWidth / 2, panel.left(),
                                    std::max(panel.left(), panel.right() + 1 - kTrayShotWidth));
        return QRect(left, panel.top(), std::min(kTrayShotWidth, panel.width()), panel.height());
    }

    // Clicks the tray icon; the popover it opens.
    HostWindow openPopover() {
        _probe.click(_icon.area.center());
        return window(zibtest::isPopover, QStringLiteral("popover"));
    }

    // Pictures a window of the host with its frame.
    void shootWindow(const QString& name, const std::function<bool(const HostWindow&)>& wanted,
                     const QString& what) {
        _camera.shoot(name, [&] { return window(wanted, what).outerArea; });
    }

    void shootPopover(const QString& name) {
        (void)openPopover();
        shootWindow(name, zibtest::isPopover, QStringLiteral("popover"));
    }

    void closePopover() {
        _probe.press(keycode::escape);
        waitUntilGone(zibtest::isPopover, QStringLiteral("the popover"));
    }

    // The popover opens with the keyboard on its first row; Tab goes through
    // the rows in order ("Pair New Device...", "Open ZIB Terminal",
    // "Settings", "Quit"), Space chooses.
    void chooseRow(int index) {
        for (int i = 0; i < index; ++i) {
            _probe.press(keycode::tab);
        }
        _probe.press(keycode::space);
    }

    HostWindowProbe& probe() { return _probe; }
    const HostWindow& icon() const { return _icon; }

private:
    HostWindowProbe& _probe;
    Camera& _camera;
    HostWindow _icon;
};

constexpr int kOpenTerminalRow = 1;
constexpr int kSettingsRow = 2;
constexpr int kQuitRow = 3;

// A host without paired phones: the onboarding shows at launch in the compact
// window with the code; zib-phone pairs with it, and the screen says so.
void shootUnpairedHost(Desktop& desktop, Camera& camera, HostProcess& host) {
    Session session(desktop, camera, host);
    const QString code = host.waitForPairingCode();
    require(!code.isEmpty(), QStringLiteral("the unpaired host made no pairing code"));
    session.shootWindow(QStringLiteral("window-compact-onboarding"), zibtest::isShownMainWindow,
                        QStringLiteral("onboarding window"));
    session.shootPopover(QStringLiteral("popover-no-phone"));
    session.closePopover();
    QTemporaryDir phoneState;
    QProcess phone;
    phone.setProcessEnvironment(host.environment());
    phone.setProcessChannelMode(QProcess::MergedChannels);
    phone.start(QStringLiteral(ZIB_PHONE_BINARY),
                {QStringLiteral("--state"), phoneState.path(), QStringLiteral("--server"),
                 host.serverUrl().toString(), QStringLiteral("pair"), code});
    require(phone.waitForFinished(static_cast<int>(std::chrono::milliseconds(kStreamingTimeout).count())) &&
                phone.exitCode() == 0,
            QStringLiteral("zib-phone could not pair:\n") + QString::fromUtf8(phone.readAll()));
    require(host.waitForOutput(QStringLiteral("[Pairing] Pairing successful")),
            QStringLiteral("the host did not pair"));
    session.shootWindow(QStringLiteral("window-compact-onboarding-paired"), zibtest::isShownMainWindow,
                        QStringLiteral("onboarding window"));
    require(host.stop() == 0, QStringLiteral("the unpaired host did not quit cleanly"));
}

// The same host with its identity key damaged: the recovery screen shows
// instead of the host.
void shootDamagedIdentity(Desktop& desktop, Camera& camera, HostProcess& host) {
    QFile key(host.environment().value(QStringLiteral("ZIB_IDENTITY_KEY_FILE")));
    require(key.open(QIODevice::WriteOnly | QIODevice::Truncate) && key.write("AAAA") == 4,
            QStringLiteral("cannot damage ") + key.fileName());
    key.close();
    Session session(desktop, camera, host);
    session.shootWindow(QStringLiteral("window-identity-recovery"), zibtest::isShownMainWindow,
                        QStringLiteral("recovery window"));
    require(host.stop() == 0, QStringLiteral("the host with the damaged key did not quit cleanly"));
}

// zib-phone running one command for as long as it lives, its standard input
// left open.
class PhoneProcess {
public:
    PhoneProcess(const HostProcess& host, const QString& stateFolder, const QStringList& command) {
        _process.setProcessEnvironment(host.environment());
        _process.setProcessChannelMode(QProcess::MergedChannels);
        QObject::connect(&_process, &QProcess::readyRead,
                         [this] { _output += QString::fromUtf8(_process.readAll()); });
        _process.start(QStringLiteral(ZIB_PHONE_BINARY),
                       QStringList{QStringLiteral("--state"), stateFolder, QStringLiteral("--server"),
                                   host.serverUrl().toString()} +
                           command);
    }
    ~PhoneProcess() { zibtest::terminateProcess(_process, _output); }

    // True once the phone wrote text.
    bool waitFor(const QString& text) {
        return zibtest::waitUntil(
                   [&] { return _output.contains(text) || _process.state() == QProcess::NotRunning; },
                   kStreamingTimeout) &&
               _output.contains(text);
    }
    QString output() const { return _output; }

private:
    QString _output; // before the process, whose handler writes it
    QProcess _process;
};

// The program the host's terminal sessions start for the pictures: a colour
// test (the 256 indexed colours, a true-colour ramp, the text styles, wide
// characters and emoji), then an interactive shell.
constexpr char kColourTestShell[] = R"(#!/bin/sh
printf '\033[1m256 colours\033[0m\n'
i=0
while [ $i -lt 256 ]; do
    printf '\033[48;5;%dm  ' $i
    i=$((i + 1))
    [ $((i % 32)) -eq 0 ] && printf '\033[0m\n'
done
printf '\033[1mTrue colour\033[0m\n'
c=0
while [ $c -lt 64 ]; do
    printf '\033[48;2;%d;%d;128m ' $((c * 4)) $((255 - c * 4))
    c=$((c + 1))
done
printf '\033[0m\n\033[1mbold\033[0m \033[2mfaint\033[0m \033[3mitalic\033[0m \033[4munderline\033[0m '
printf '\033[9mstrike\033[0m \033[7mreverse\033[0m \033[31mred\033[0m \033[38;5;208morange\033[0m\n'
printf 'Wide: \346\274\242\345\255\227 \343\201\213\343\201\252   Emoji: \360\237\232\200 \342\234\250\n\n'
PS1='$ ' exec /bin/sh -i
)";

// Writes the colour test shell into folder; its path.
QString writeColourTestShell(const QDir& folder) {
    const QString path = folder.filePath(QStringLiteral("colour-test-shell"));
    QFile file(path);
    require(file.open(QIODevice::WriteOnly) && file.write(kColourTestShell) > 0,
            QStringLiteral("cannot write ") + path);
    file.close();
    require(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner),
            QStringLiteral("cannot make %1 executable").arg(path));
    return path;
}

// A paired host lives in the tray; the window, its prompts and a phone are asked for.
void shootPairedHost(Desktop& desktop, Camera& camera, zibtest::PairedHost& paired) {
    paired.host.useShell(writeColourTestShell(QDir(paired.home.path())));
    Session session(desktop, camera, paired.host);
    HostWindowProbe& probe = session.probe();
    require(paired.host.waitForOutput(QStringLiteral("[RemoteSession] Initialized")),
            QStringLiteral("the host's logic did not start"));
    require(!probe.any(zibtest::isShownMainWindow),
            QStringLiteral("a paired host showed its window at launch"));
    const QImage idleIcon = camera.grab(session.icon().area);
    camera.shoot(QStringLiteral("tray-idle"), session.trayArea());
    session.shootPopover(QStringLiteral("popover-waiting"));
    camera.shoot(QStringLiteral("screen-popover-over-tray"), QRect(0, 0, kScreenWidth, kScreenHeight));

    session.chooseRow(kOpenTerminalRow);
    const HostWindow window = session.window(zibtest::isShownMainWindow, QStringLiteral("terminal window"));
    require(window.title == QLatin1String("ZIB Terminal"),
            QStringLiteral("the window opened as \"%1\", not as the terminal window").arg(window.title));
    session.shootWindow(QStringLiteral("window-terminal-colour-test"), zibtest::isShownMainWindow,
                        QStringLiteral("terminal window"));
    session.shootPopover(QStringLiteral("popover-one-session"));
    session.closePopover();

    // Closing the window while a session runs: the notice; Escape keeps the window.
    probe.requestClose(window.id);
    const QString notice = QStringLiteral("Keep terminal sessions running?");
    session.shootWindow(QStringLiteral("dialog-close-notice"), zibtest::isShownWindowTitled(notice),
                        QStringLiteral("close notice"));
    probe.press(keycode::escape);
    session.waitUntilGone(zibtest::isShownWindowTitled(notice), QStringLiteral("the close notice"));

    // A phone starts a second session, running top, and holds it; the window
    // goes to it (Ctrl+Shift+]) and covers it. Then the sidebar collapses
    // (Ctrl+Shift+B).
    {
        PhoneProcess phone(paired.host, paired.phoneFolders.front(),
                           {QStringLiteral("shell"), QStringLiteral("--new"), QStringLiteral("top -d 1")});
        require(paired.host.waitForOutput(QStringLiteral("(explicit)"), kStreamingTimeout),
                QStringLiteral("the phone's session was not held by the phone:\n") + phone.output());
        probe.press(keycode::bracketRight, {keycode::control, keycode::shift}); // the next session
        session.shootWindow(QStringLiteral("window-two-sessions-one-held-by-a-phone"),
                            zibtest::isShownMainWindow, QStringLiteral("terminal window"));
        probe.press(keycode::b, {keycode::control, keycode::shift});
        session.shootWindow(QStringLiteral("window-sidebar-collapsed"), zibtest::isShownMainWindow,
                            QStringLiteral("terminal window"));
        probe.press(keycode::b, {keycode::control, keycode::shift});
    }

    {
        PhoneProcess phone(paired.host, paired.phoneFolders.front(), {QStringLiteral("watch")});
        require(phone.waitFor(QStringLiteral("frames ")),
                QStringLiteral("the phone saw no video:\n") + phone.output());
        require(zibtest::waitUntil([&] { return camera.grab(session.icon().area) != idleIcon; }),
                QStringLiteral("the tray icon did not change while a phone streamed"));
        camera.shoot(QStringLiteral("tray-streaming"), session.trayArea());
        session.shootPopover(QStringLiteral("popover-streaming"));
        session.closePopover();
    }

    // The settings page, from the popover.
    (void)session.openPopover();
    session.chooseRow(kSettingsRow);
    session.shootWindow(QStringLiteral("window-settings-general"), zibtest::isShownMainWindow,
                        QStringLiteral("settings"));

    // Quit with the session running: the warning; confirming quits.
    (void)session.openPopover();
    session.chooseRow(kQuitRow);
    const QString warning = QStringLiteral("Quit ZIB and end 2 terminal sessions?");
    session.shootWindow(QStringLiteral("dialog-quit-warning"), zibtest::isShownWindowTitled(warning),
                        QStringLiteral("quit warning"));
    probe.press(keycode::tab);
    probe.press(keycode::space);
    require(zibtest::waitUntil([&] { return !paired.host.running(); }, kQuitTimeout),
            QStringLiteral("the host did not quit after the warning was confirmed"));
    require(paired.host.exitCode() == 0, QStringLiteral("the host quit with a failure"));
}

QString tail(const QString& output) {
    const QStringList lines = output.split(QLatin1Char('\n'));
    return lines.mid(std::max<qsizetype>(0, lines.size() - kOutputTail)).join(QLatin1Char('\n'));
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
        return 2;
    }
    const QString folder = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
    if (!QDir().mkpath(folder)) {
        std::fprintf(stderr, "app_shell_screenshots: cannot create %s\n", argv[1]);
        return 1;
    }
    zibtest::PairedHost paired(1);
    QTemporaryDir unpairedHome;
    HostProcess unpaired(paired.relay, unpairedHome.path());
    const HostProcess* current = &unpaired;
    try {
        require(paired.failure.isEmpty(), paired.failure);
        Desktop desktop;
        Camera camera(desktop.server, QDir(folder));
        shootUnpairedHost(desktop, camera, unpaired);
        shootDamagedIdentity(desktop, camera, unpaired);
        current = &paired.host;
        shootPairedHost(desktop, camera, paired);
        std::printf("%d screenshots in %s\n", camera.count(), QFile::encodeName(folder).constData());
        return 0;
    } catch (const Failure& failure) {
        std::fprintf(stderr, "app_shell_screenshots: %s\n--- the host's last output:\n%s\n", failure.what(),
                     tail(current->output()).toUtf8().constData());
        return 1;
    }
}
