// zib-host: creates the Qt application (GUI, or console-only when running
// headless), then hands over to the application logic's entry point. With a
// display it also creates the main window (hidden), the tray item and the
// native end of the app-host channel, and every request to quit (the tray's
// Quit, the end of the desktop session, SIGTERM or SIGINT) goes through the
// quit negotiation with the application logic. With --reset-identity it
// only runs the identity reset on the terminal and ends.

#include "app/app_main.h"
#include "app/core/host_environment.h"
#include "app/core/log_service.h"
#include "async/future.h"
#include "native/app_shell/app_state.h"
#include "native/app_shell/display_probe.h"
#include "native/app_shell/main_window.h"
#include "native/app_shell/menu_bar.h"
#include "native/app_shell/quit_on_signal.h"
#include "native/linux/desktop_plugins.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QEventLoop>
#include <QSettings>
#include <QTimer>
#include <cstdio>
#include <memory>

namespace {

std::unique_ptr<QCoreApplication> createApplication(int& argc, char** argv, bool headless) {
    if (headless) {
        return std::make_unique<QCoreApplication>(argc, argv);
    }
    return std::make_unique<QApplication>(argc, argv);
}

// The window, the tray item and the app-host channel of a host with a display.
struct Shell {
    // The remembered window frame: $XDG_CONFIG_HOME/ZIB Host/shell.ini.
    QSettings settings{QSettings::IniFormat, QSettings::UserScope, QStringLiteral("ZIB Host"),
                       QStringLiteral("shell")};
    zib::MainWindow window{settings};
    std::unique_ptr<zib::MenuBarStatus> menuBar;
};

} // namespace

int main(int argc, char** argv) {
    const bool headlessByChoice = zib::headlessRequested();
    const bool headless = headlessByChoice || !zib::canOpenDisplay();
    auto app = createApplication(argc, argv, headless);
    QCoreApplication::setApplicationName(QStringLiteral("ZIB Host"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ZIB_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Lets a paired phone reach this computer's terminal sessions and desktop."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption pair(
        QStringLiteral("pair"),
        QStringLiteral("Start pairing a phone at once, even when phones are paired."));
    parser.addOption(pair);
    const QCommandLineOption resetIdentity(
        QStringLiteral("reset-identity"),
        QStringLiteral(
            "When the host's identity cannot be loaded, reset it after asking on the terminal: the "
            "paired phones are forgotten and the old key is kept as a backup."));
    parser.addOption(resetIdentity);
    parser.process(*app);

    if (parser.isSet(resetIdentity)) {
        // A command of its own: it asks, answers and ends; the host does not start.
        auto resetting = zib::spawn(zib::resetIdentityMain(headless, zib::Console::standard()));
        resetting.onComplete([resetting] {
            try {
                QCoreApplication::exit(resetting.result());
            } catch (const std::exception& error) {
                std::fprintf(stderr, "The reset failed: %s\n", error.what());
                QCoreApplication::exit(zib::kIdentityProblemExitStatus);
            }
        });
        return app->exec();
    }

    if (headless) {
        std::printf("%s\n", headlessByChoice
                                ? "Running headless (ZIB_HEADLESS is set): no window, no tray."
                                : "Running headless (no display could be opened): no window, no tray.");
        std::fflush(stdout);
    }

    std::unique_ptr<Shell> shell;
    std::function<void()> requestQuit = [] { QCoreApplication::quit(); };
    if (!headless) {
        // Display media shows this X display instead of the blank picture;
        // the phone's pointer, keys and window requests reach it.
        zib::native::registerDesktopPlugins();
        // The application lives in the tray: closing its window hides it.
        static_cast<QApplication*>(app.get())->setQuitOnLastWindowClosed(false);
        shell = std::make_unique<Shell>();
        zib::AppState& state = zib::AppState::shared();
        state.setupMethodChannel();
        // exit(), not quit(): quit() would first ask the window, which never closes.
        requestQuit = [&state] {
            if (state.beginTermination() == zib::AppState::TerminateReply::now) {
                QCoreApplication::exit(0);
            }
        };
        QObject::connect(&state, &zib::AppState::terminationReplied, [](bool terminate) {
            if (terminate) {
                QCoreApplication::exit(0);
            }
        });
        QObject::connect(static_cast<QGuiApplication*>(app.get()), &QGuiApplication::commitDataRequest,
                         [&requestQuit](QSessionManager&) { requestQuit(); });
        if (zib::MenuBarStatus::trayAvailable()) {
            shell->menuBar = std::make_unique<zib::MenuBarStatus>(state);
            QObject::connect(shell->menuBar.get(), &zib::MenuBarStatus::quitRequested,
                             [&requestQuit] { requestQuit(); });
        } else {
            // Never without a way in: the window shows at launch instead.
            zib::hlog(QStringLiteral("No system tray on this desktop: showing the window at launch"),
                      QStringLiteral("MenuBar"));
            shell->window.showWindow();
        }
    }

    zib::QuitOnSignal quitOnSignal([&requestQuit] { requestQuit(); });
    zib::HostRuntime runtime;
    auto started = zib::spawn(
        zib::appMain(runtime, {headless, parser.isSet(pair), shell ? &shell->window.content() : nullptr}));
    const int status = app->exec();
    runtime.closeUserInterface();
    if (auto& manager = runtime.manager) {
        // Leave the signaling server cleanly; bounded so a dead network cannot hold the exit.
        auto stopped = manager->shutdown();
        QEventLoop loop;
        stopped.onComplete([&loop] { loop.quit(); });
        QTimer::singleShot(3000, &loop, &QEventLoop::quit);
        if (!stopped.isCompleted()) {
            loop.exec();
        }
    }
    return status;
}
