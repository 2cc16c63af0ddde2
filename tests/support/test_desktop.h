#pragma once

#include "app/core/app_paths.h"
#include "app/identity/preferences_store.h"
#include "tests/support/app_window_process.h"
#include "tests/support/async_test.h"
#include "tests/support/fake_screen_saver.h"
#include "tests/support/host_process.h"
#include "tests/support/input_recorder_process.h"
#include "tests/support/openbox_process.h"
#include "tests/support/pattern_window_process.h"
#include "tests/support/tray_process.h"
#include "tests/support/x_server.h"

#include <QDir>
#include <memory>
#include <optional>

namespace zibtest {

// A desktop for the end-to-end tests of the desktop road, shared by a suite:
// a private Xvfb, its window manager, a panel with a tray (where the host
// lives, so that no window of its own takes the keyboard), the test pattern under everything when
// asked for, two application windows ("notes" of class Editor, 500x400, and
// "photos" of class Viewer, 400x300), the recording client over them when
// asked for (started last, so it holds the keyboard focus and covers the
// screen), and the host on that display with the user's "prevent automatic
// lock" on, its session bus carrying a fake screen saver service. failure
// says what went wrong, if anything.
struct TestDesktop {
    static constexpr int kWidth = 1280;
    static constexpr int kHeight = 800;

    struct Options {
        bool recorder = false;
        bool pattern = false;
        int phones = 1;
    };

    XServer server;
    std::unique_ptr<OpenboxProcess> windowManager;
    std::unique_ptr<TrayProcess> tray;
    std::unique_ptr<PatternWindowProcess> pattern;
    std::unique_ptr<AppWindowProcess> app;
    std::optional<std::uint32_t> notes;
    std::optional<std::uint32_t> photos;
    std::unique_ptr<InputRecorderProcess> recorder;
    PairedHost paired;
    PrivateSessionBus bus;
    std::unique_ptr<ScreenSaverService> screenSaver;
    QString failure;

    explicit TestDesktop(Options options) : paired(options.phones) {
        failure = start(options);
    }

    HostProcess& host() { return paired.host; }

private:
    QString start(const Options& options) {
        if (!paired.failure.isEmpty()) {
            return paired.failure;
        }
        for (const QString& missing : {OpenboxProcess::unavailable(), TrayProcess::unavailable()}) {
            if (!missing.isEmpty()) {
                return missing;
            }
        }
        if (!server.startXvfb(kWidth, kHeight)) {
            return server.errorString();
        }
        if (options.pattern) {
            pattern = std::make_unique<PatternWindowProcess>(server.environment());
            if (!pattern->start() || !pattern->bars()) {
                return QStringLiteral("the test pattern did not show: ") + pattern->errorOutput();
            }
        }
        windowManager = std::make_unique<OpenboxProcess>(server.environment());
        if (!windowManager->start()) {
            return windowManager->errorString();
        }
        tray = std::make_unique<TrayProcess>(server.environment());
        if (!tray->start()) {
            return tray->errorString();
        }
        app = std::make_unique<AppWindowProcess>(server.environment());
        if (!app->start() || !(notes = app->open(QStringLiteral("class=Editor title=notes size=500x400"))) ||
            !(photos = app->open(QStringLiteral("class=Viewer title=photos size=400x300")))) {
            return QStringLiteral("the application windows did not open: ") + app->errorOutput();
        }
        if (options.recorder) {
            recorder = std::make_unique<InputRecorderProcess>(server.environment());
            if (!recorder->start()) {
                return QStringLiteral("the recording client did not start: ") + recorder->errorOutput();
            }
        }
        screenSaver = std::make_unique<ScreenSaverService>(QStringLiteral("/org/freedesktop/ScreenSaver"),
                                                           bus.connect(QStringLiteral("screen-saver")));
        if (!screenSaver->registered()) {
            return QStringLiteral("the screen saver service did not start on the private bus");
        }
        if (!preventAutomaticLock()) {
            return QStringLiteral("the host's preferences could not be written");
        }
        paired.host.runOnDisplay(server.display());
        paired.host.useSessionBus(bus.address());
        if (!paired.host.start()) {
            return QStringLiteral("the host did not start:\n") + paired.host.output();
        }
        return {};
    }

    // The user's "prevent automatic lock" setting, on.
    bool preventAutomaticLock() {
        const QString path = QDir(paired.home.filePath(QStringLiteral("config/") + zib::kAppFolderName))
                                 .filePath(QStringLiteral("preferences.json"));
        auto store = zib::PreferencesStore::open(path);
        return await(store->setBool(QStringLiteral("prevent_auto_lock"), true));
    }
};

} // namespace zibtest
