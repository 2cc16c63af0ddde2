// zib-host: creates the Qt application (GUI, or console-only when running
// headless), then hands over to the application logic's entry point.

#include "app/app_main.h"
#include "app/core/host_environment.h"
#include "async/future.h"
#include "native/app_shell/display_probe.h"
#include "native/app_shell/quit_on_signal.h"
#include "native/linux/desktop_plugins.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QEventLoop>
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
    parser.process(*app);

    if (headless) {
        std::printf("%s\n", headlessByChoice
                                ? "Running headless (ZIB_HEADLESS is set): no window, no tray."
                                : "Running headless (no display could be opened): no window, no tray.");
        std::fflush(stdout);
    }

    if (!headless) {
        // Display media shows this X display instead of the blank picture;
        // the phone's pointer, keys and window requests reach it.
        zib::native::registerDesktopPlugins();
    }

    zib::QuitOnSignal quitOnSignal;
    zib::HostRuntime runtime;
    auto started = zib::spawn(zib::appMain(runtime, {headless, parser.isSet(pair)}));
    const int status = app->exec();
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
