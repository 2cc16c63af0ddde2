// screen_gallery OUTDIR: the host's screens in the states a desktop hardly
// reaches, for a person to look at. Each screen is drawn on the offscreen
// platform with the dark theme, in the application's own window at the size
// zib-host gives it (the compact window for the onboarding and the identity
// recovery, the terminal window's right-hand pane for the settings), and
// written to OUTDIR as "gallery-<state>.png", whose path is printed. The
// states are reached through each screen's public functions and the stand-ins
// its tests use: a permissions service that answers as told, a loopback HTTP
// server in the signaling server's place, the stored data in a temporary
// folder. Exit status 1 with the reason when a state cannot be reached or its
// picture is a single colour. scripts/screenshots runs it after the desktop
// pictures.

#include "app/core/log_service.h"
#include "app/identity/crypto_service.h"
#include "app/identity/device_storage.h"
#include "app/identity/identity_key_exception.h"
#include "app/models/paired_client.h"
#include "app/signaling/pairing_service.h"
#include "app/terminal/terminal_session_manager.h"
#include "app/ui/app_theme.h"
#include "app/ui/host_terminal_view.h"
#include "app/ui/identity_recovery_view.h"
#include "app/ui/lifecycle_prompts.h"
#include "app/ui/pairing_onboarding_view.h"
#include "app/ui/permissions_onboarding_view.h"
#include "app/ui/settings_blocks.h"
#include "app/ui/settings_general_section.h"
#include "app/ui/settings_pairing_content.h"
#include "app/ui/settings_support_section.h"
#include "app/ui/settings_view.h"
#include "native/app_shell/main_window.h"
#include "tests/app/identity/test_storage.h"
#include "tests/app/signaling/canned_http_server.h"
#include "tests/support/async_test.h"
#include "tests/support/wait_until.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;
using zib::DeviceStorage;
using zib::IdentityProblem;
using zib::IdentityRecoveryView;
using zib::MainWindow;
using zib::PairedClient;
using zib::PairingService;
using zib::PairingState;
using zib::PromptDialog;
using zib::SettingsView;
using zibtest::CannedHttpServer;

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

// Runs the event loop until the state shows; a Failure naming it otherwise.
void waitFor(const std::function<bool()>& shown, const QString& state) {
    require(zibtest::waitUntil(shown), QStringLiteral("%1 did not show").arg(state));
    zibtest::drainEvents(); // what the state changed is laid out and painted
}

// Writes pictures into the output folder as "gallery-<name>.png".
class Gallery {
public:
    explicit Gallery(QDir folder)
        : _folder(std::move(folder)) {}

    void save(const QString& name, const QImage& picture) {
        require(!picture.isNull(), QStringLiteral("the picture of %1 is empty").arg(name));
        require(!isSingleColour(picture),
                QStringLiteral("the picture of %1 is a single colour: nothing was drawn there").arg(name));
        const QString path = _folder.filePath(QStringLiteral("gallery-%1.png").arg(name));
        require(picture.save(path, "PNG"), QStringLiteral("cannot write ") + path);
        ++_count;
        std::printf("%s (%dx%d)\n", QFile::encodeName(path).constData(), picture.width(), picture.height());
        std::fflush(stdout);
    }

    int count() const { return _count; }

private:
    static bool isSingleColour(const QImage& picture) {
        const QRgb first = picture.pixel(0, 0);
        for (int y = 0; y < picture.height(); ++y) {
            for (int x = 0; x < picture.width(); ++x) {
                if (picture.pixel(x, y) != first) {
                    return false;
                }
            }
        }
        return true;
    }

    QDir _folder;
    int _count = 0;
};

// The application's window as zib-host has it, holding one screen in its
// content area: compact (the onboarding and the identity recovery) or the
// terminal window.
class AppWindow {
public:
    enum class Kind { compact, terminal };

    AppWindow(QSettings& settings, Kind kind)
        : _window(settings) {
        if (kind == Kind::terminal) {
            settings.remove(MainWindow::kFrameKey); // the default frame, not one an earlier window left
            _window.setWorkspaceMode(true);
        }
        _layout = new QVBoxLayout(&_window.content());
        _layout->setContentsMargins(0, 0, 0, 0);
        _expected = kind == Kind::compact ? MainWindow::kCompactSize : MainWindow::kWorkspaceSize;
    }

    // Shows screen in the window; the window owns it.
    template <typename Screen>
    Screen& show(Screen* screen) {
        _layout->addWidget(screen);
        _window.show();
        zibtest::drainEvents();
        require(_window.size() == _expected, QStringLiteral("the window is %1x%2, not %3x%4")
                                                 .arg(_window.width())
                                                 .arg(_window.height())
                                                 .arg(_expected.width())
                                                 .arg(_expected.height()));
        return *screen;
    }

    // The window's content, or the part of it that part covers, as drawn now.
    QImage picture(const QWidget* part = nullptr) {
        if (!part) {
            return _window.grab().toImage();
        }
        return _window.grab(QRect(part->mapTo(&_window, QPoint(0, 0)), part->size())).toImage();
    }

private:
    MainWindow _window;
    QVBoxLayout* _layout = nullptr;
    QSize _expected;
};

// The host's stored data while one screen is pictured: preferences in a
// folder of their own, the identity key in memory, the signaling server at
// serverUrl. The shared storage is put back when it goes.
class HostData {
public:
    explicit HostData(const QString& serverUrl) {
        require(_folder.isValid(), QStringLiteral("cannot make a temporary folder"));
        zibtest::useTestStorage(serverUrl, _folder.path(), _keys);
        zibtest::runAsync(DeviceStorage::shared().initialize());
        zib::CryptoService::resetForTesting();
    }
    ~HostData() {
        DeviceStorage::setSharedForTesting();
        zib::CryptoService::resetForTesting();
    }
    HostData(const HostData&) = delete;
    HostData& operator=(const HostData&) = delete;

    void pair(const PairedClient& phone) {
        zibtest::runAsync(DeviceStorage::shared().addPairedClient(phone));
    }
    QString folder() const { return _folder.path(); }

private:
    QTemporaryDir _folder;
    zibtest::FakePrivateKeyStore::Contents _keys;
};

std::chrono::system_clock::time_point localNoon(int year, int month, int day) {
    return std::chrono::system_clock::time_point(
        std::chrono::milliseconds(QDateTime(QDate(year, month, day), QTime(12, 0)).toMSecsSinceEpoch()));
}

// The dialog shown now, or null.
PromptDialog* shownPrompt() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* dialog = qobject_cast<PromptDialog*>(widget); dialog && dialog->isVisible()) {
            return dialog;
        }
    }
    return nullptr;
}

// Pictures the dialog that opened, then answers it with "Cancel".
void shootPromptAndCancel(Gallery& gallery, const QString& name) {
    waitFor([] { return shownPrompt() != nullptr; }, name);
    PromptDialog* prompt = shownPrompt();
    gallery.save(name, prompt->grab().toImage());
    prompt->cancelButton()->click();
    waitFor([] { return shownPrompt() == nullptr; }, QStringLiteral("the end of ") + name);
}

// --- The permissions step of the onboarding ---------------------------------

// The permissions as the system reports them, and how often it was asked.
struct PermissionSystem {
    zib::PermissionsStatus status;
    int checks = 0;

    zib::PermissionsOnboardingView::Environment environment() {
        zib::PermissionsOnboardingView::Environment environment;
        environment.check = [this]() -> QCoro::Task<zib::PermissionsStatus> {
            ++checks;
            const zib::PermissionsStatus answer = status;
            co_return answer;
        };
        environment.requestScreenRecording = []() -> QCoro::Task<void> { co_return; };
        environment.requestAccessibility = []() -> QCoro::Task<void> { co_return; };
        environment.pollInterval = 10ms;
        return environment;
    }
};

void shootPermissions(Gallery& gallery, QSettings& settings) {
    const struct {
        const char* name;
        bool screenRecording;
        bool accessibility;
    } cases[] = {
        {"permissions-none-granted", false, false},
        {"permissions-screen-recording-granted", true, false},
        {"permissions-both-granted", true, true},
    };
    for (const auto& c : cases) {
        PermissionSystem system;
        system.status[zib::permissions::kScreenRecording] = c.screenRecording;
        system.status[zib::permissions::kAccessibility] = c.accessibility;
        AppWindow window(settings, AppWindow::Kind::compact);
        auto& view = window.show(new zib::PermissionsOnboardingView(system.environment(), [] {}));
        // The fake answers at once: a second check means the first answer is shown.
        waitFor(
            [&] {
                return system.checks >= 2 && view.screenRecording().granted() == c.screenRecording &&
                       view.accessibility().granted() == c.accessibility &&
                       view.continueButton().isEnabled() == (c.screenRecording && c.accessibility);
            },
            QString::fromLatin1(c.name));
        gallery.save(QString::fromLatin1(c.name), window.picture());
    }
}

// --- The pairing step of the onboarding -------------------------------------

const CannedHttpServer::Response kPhonePaired{
    200, "application/json",
    R"({"ios_device_id":"phone-1","user_public_key":"a2V5","device_name":"Anna's iPhone"})"};
const CannedHttpServer::Response kServerRefused{
    500, "application/json", R"({"error":{"message":"This pairing code is already in use"}})"};

void shootPairingOnboarding(Gallery& gallery, QSettings& settings) {
    const struct {
        const char* name;
        std::optional<CannedHttpServer::Response> response; // none: the request stays open
        std::chrono::milliseconds clientLimit;
        PairingState state;
    } cases[] = {
        {"pairing-waiting-for-phone", std::nullopt, 60s, PairingState::waitingForClient},
        {"pairing-paired", kPhonePaired, 60s, PairingState::success},
        {"pairing-timed-out", std::nullopt, 50ms, PairingState::timeout},
        {"pairing-failed", kServerRefused, 60s, PairingState::error},
    };
    for (const auto& c : cases) {
        CannedHttpServer server;
        server.response = c.response;
        HostData data(server.url());
        PairingService service(c.clientLimit);
        AppWindow window(settings, AppWindow::Kind::compact);
        auto& view = window.show(new zib::PairingOnboardingView(service, {[] {}, [] {}}, false));
        waitFor([&] { return view.state() == c.state; }, QString::fromLatin1(c.name));
        gallery.save(QString::fromLatin1(c.name), window.picture());
    }

    // The service reports "generating" and the code within one call, so the
    // screen never rests there. It draws its idle state the same way (spinner,
    // "Generating code...", "I'll do this later"), and an attempt ended on the
    // service while it waits for the phone leaves the screen idle.
    CannedHttpServer server;
    HostData data(server.url());
    PairingService service;
    AppWindow window(settings, AppWindow::Kind::compact);
    auto& view = window.show(new zib::PairingOnboardingView(service, {[] {}, [] {}}, false));
    waitFor([&] { return view.state() == PairingState::waitingForClient; }, QStringLiteral("the code"));
    service.cancelPairing();
    waitFor([&] { return view.state() == PairingState::idle && !view.statusText().isEmpty(); },
            QStringLiteral("pairing-generating-code"));
    gallery.save(QStringLiteral("pairing-generating-code"), window.picture());
}

// --- The settings page --------------------------------------------------------

// The settings page in the terminal window's right-hand pane, as the
// application root makes it, over the shared storage, logs and a pairing
// service of the caller's; launch at login (supported, on) and the update
// check are stand-ins, the question before forgetting is the real dialog.
class SettingsPage {
public:
    SettingsPage(QSettings& settings, PairingService& pairing, zib::LogService& logs)
        : _window(settings, AppWindow::Kind::terminal) {
        zib::SettingsEnvironment environment;
        environment.pairing = &pairing;
        environment.onPairingSuccess = [] {};
        environment.logs = &logs;
        environment.isLaunchAtLoginSupported = []() -> QCoro::Task<bool> { co_return true; };
        environment.isLaunchAtLoginEnabled = []() -> QCoro::Task<bool> { co_return true; };
        environment.setLaunchAtLoginEnabled = [](bool) -> QCoro::Task<bool> { co_return true; };
        environment.checkForUpdates = []() -> QCoro::Task<void> { co_return; };
        environment.openUrl = [](const QUrl&) { return false; };
        _terminal = &_window.show(new zib::HostTerminalView(
            zib::TerminalSessionManager::shared(), DeviceStorage::shared(), _settingsOpen,
            [environment](QWidget* parent) { return new SettingsView(environment, parent); },
            [](const std::shared_ptr<zib::TerminalSession>&, QWidget* parent) {
                return new QWidget(parent);
            }));
        _view = dynamic_cast<SettingsView*>(_terminal->settingsScreen());
        require(_view != nullptr, QStringLiteral("the terminal window shows no settings page"));
    }

    SettingsView& view() const { return *_view; }
    zib::GeneralSection* general() const { return dynamic_cast<zib::GeneralSection*>(_view->section()); }

    // Selects the tab and waits until its section is filled in.
    void selectTab(int index) {
        _view->selectTab(index);
        switch (index) {
        case 0: // launch at login is asked for after the section is made
            waitFor(
                [this] { return shown<zib::SettingsSwitch>(QStringLiteral("Launch at Login")) != nullptr; },
                QStringLiteral("the General tab"));
            break;
        case 1:
            waitFor(
                [this] {
                    auto* support = dynamic_cast<zib::SupportSection*>(_view->section());
                    return support && support->logSize() > 0;
                },
                QStringLiteral("the log size"));
            break;
        default:
            waitFor(
                [this] {
                    auto* about = dynamic_cast<zib::AboutSection*>(_view->section());
                    return about && !about->version().isEmpty();
                },
                QStringLiteral("the About tab"));
        }
    }

    // The shown widget of this kind whose accessible name is name, or null.
    template <typename Widget>
    Widget* shown(const QString& name) const {
        for (Widget* each : _view->findChildren<Widget*>()) {
            if (each->accessibleName() == name && each->isVisibleTo(_view)) {
                return each;
            }
        }
        return nullptr;
    }

    // Clicks "Pair New Device..." in the General tab.
    void startPairing() {
        auto* row = shown<zib::RowButton>(QStringLiteral("Pair New Device..."));
        require(row != nullptr, QStringLiteral("no \"Pair New Device...\" row"));
        row->click();
    }

    // Scrolls the page until widget is in sight, as a user would.
    void scrollTo(QWidget* widget) {
        require(widget != nullptr, QStringLiteral("nothing to scroll to"));
        auto* scroll = _view->findChild<QScrollArea*>();
        require(scroll != nullptr, QStringLiteral("the settings page does not scroll"));
        scroll->ensureWidgetVisible(widget, 0, 24);
        zibtest::drainEvents();
    }

    // The right-hand pane as it shows now.
    QImage picture() { return _window.picture(_view); }

private:
    zib::Observable<bool> _settingsOpen{true};
    AppWindow _window;
    zib::HostTerminalView* _terminal = nullptr;
    SettingsView* _view = nullptr;
};

// Gives the log file the size a host's has after a few days.
void fillLog(const zib::LogService& logs) {
    const std::optional<QString> path = logs.logFilePath();
    require(path.has_value(), QStringLiteral("the log service writes no file"));
    QFile file(*path);
    require(file.open(QIODevice::Append), QStringLiteral("cannot write ") + *path);
    for (int i = 0; i < 400; ++i) {
        file.write(QStringLiteral("[2026-01-05T12:%1:%2] [Signaling] Connected to the signaling server\n")
                       .arg(i / 60 % 60, 2, 10, QLatin1Char('0'))
                       .arg(i % 60, 2, 10, QLatin1Char('0'))
                       .toUtf8());
    }
}

void shootSettings(Gallery& gallery, QSettings& settings) {
    CannedHttpServer server;
    HostData data(server.url());
    const QString logFolder = QDir(data.folder()).filePath(QStringLiteral("logs"));
    zib::LogService logs([logFolder] { return logFolder; });
    zibtest::runAsync(logs.initialize());
    fillLog(logs);

    {
        PairingService pairing;
        SettingsPage page(settings, pairing, logs);
        page.selectTab(0);
        gallery.save(QStringLiteral("settings-general-no-phone"), page.picture());

        page.startPairing();
        waitFor([&] { return page.general()->pairingState() == PairingState::waitingForClient; },
                QStringLiteral("the pairing code in the settings"));
        page.scrollTo(page.general()->pairingContent());
        gallery.save(QStringLiteral("settings-general-pairing-code"), page.picture());
    }
    {
        server.response = kServerRefused;
        PairingService pairing;
        SettingsPage page(settings, pairing, logs);
        page.selectTab(0);
        page.startPairing();
        waitFor([&] { return page.general()->pairingState() == PairingState::error; },
                QStringLiteral("the failed pairing in the settings"));
        page.scrollTo(page.general()->pairingContent());
        gallery.save(QStringLiteral("settings-general-pairing-failed"), page.picture());
        server.response.reset();
    }

    data.pair({QStringLiteral("phone-1"), QStringLiteral("a2V5LTE="), QStringLiteral("Anna's iPhone"),
               localNoon(2026, 1, 5)});
    data.pair({QStringLiteral("phone-2"), QStringLiteral("a2V5LTI="), std::nullopt, localNoon(2025, 3, 14)});
    {
        PairingService pairing;
        SettingsPage page(settings, pairing, logs);
        page.selectTab(0);
        const QList<zib::DeviceRow*> rows = page.view().findChildren<zib::DeviceRow*>();
        require(rows.size() == 2, QStringLiteral("%1 paired phones shown, not 2").arg(rows.size()));
        page.scrollTo(page.shown<zib::RowButton>(QStringLiteral("Pair New Device..."))); // the whole list
        gallery.save(QStringLiteral("settings-general-two-phones"), page.picture());

        rows.first()->deleteButton()->click();
        shootPromptAndCancel(gallery, QStringLiteral("settings-forget-phones-confirmation"));
        require(DeviceStorage::shared().getPairedClients().size() == 2,
                QStringLiteral("the phones were forgotten after \"Cancel\""));

        page.selectTab(1);
        gallery.save(QStringLiteral("settings-support"), page.picture());
        page.selectTab(2);
        gallery.save(QStringLiteral("settings-about"), page.picture());
    }
}

// --- The identity recovery screen -------------------------------------------

IdentityRecoveryView::Callbacks recoveryCallbacks(bool withLog) {
    IdentityRecoveryView::Callbacks callbacks;
    callbacks.retry = []() -> QCoro::Task<void> { co_return; };
    callbacks.reset = []() -> QCoro::Task<void> { co_return; };
    callbacks.quit = [] {};
    if (withLog) {
        callbacks.openLog = [] {};
    }
    return callbacks;
}

void shootIdentityRecovery(Gallery& gallery, QSettings& settings) {
    const struct {
        IdentityProblem problem;
        const char* name;
        const char* message;
        const char* cause;
    } problems[] = {
        {IdentityProblem::unavailable, "unavailable", "The key store could not be read",
         "org.freedesktop.Secret.Error.IsLocked"},
        {IdentityProblem::missing, "missing", "No identity key is stored", nullptr},
        {IdentityProblem::mismatch, "mismatch", "The stored key does not match the stored device id",
         nullptr},
        {IdentityProblem::corrupt, "corrupt", "The stored key is not a 32-byte key", "3 bytes"},
    };
    const auto exception = [](const auto& p) {
        return zib::IdentityKeyException(p.problem, QString::fromLatin1(p.message),
                                         p.cause ? std::optional<QString>(QString::fromLatin1(p.cause))
                                                 : std::nullopt);
    };
    for (const auto& p : problems) {
        for (const int phones : {0, 2}) {
            for (const bool withLog : {true, false}) {
                const QString name =
                    QStringLiteral("identity-%1-%2-%3")
                        .arg(QString::fromLatin1(p.name))
                        .arg(phones ? QStringLiteral("2-phones") : QStringLiteral("no-phones"))
                        .arg(withLog ? QStringLiteral("with-log") : QStringLiteral("no-log"));
                AppWindow window(settings, AppWindow::Kind::compact);
                auto& view =
                    window.show(new IdentityRecoveryView(exception(p), phones, recoveryCallbacks(withLog)));
                waitFor([&] { return view.shownLinks().contains(QStringLiteral("Open Log")) == withLog; },
                        name);
                gallery.save(name, window.picture());
            }
        }
    }

    // The question before a reset, named for what it removes.
    for (const int phones : {0, 2}) {
        AppWindow window(settings, AppWindow::Kind::compact);
        auto& view =
            window.show(new IdentityRecoveryView(exception(problems[3]), phones, recoveryCallbacks(true)));
        view.resetAfterConfirmation();
        shootPromptAndCancel(gallery,
                             QStringLiteral("identity-reset-confirmation-%1")
                                 .arg(phones ? QStringLiteral("2-phones") : QStringLiteral("no-phones")));
    }

    // "Details copied" under the links, on the problem with the longest explanation.
    AppWindow window(settings, AppWindow::Kind::compact);
    auto& view = window.show(new IdentityRecoveryView(exception(problems[0]), 2, recoveryCallbacks(true)));
    view.copyDetails();
    waitFor([&] { return !view.transientMessage().isEmpty(); }, QStringLiteral("identity-details-copied"));
    gallery.save(QStringLiteral("identity-details-copied"), window.picture());
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
        return 2;
    }
    // A private home: the screens' services write their preferences, logs
    // and window frame there, never into the user's.
    QTemporaryDir home;
    if (!home.isValid()) {
        std::fprintf(stderr, "screen_gallery: cannot make a temporary folder\n");
        return 1;
    }
    const QByteArray root = QFile::encodeName(home.path());
    ::setenv("HOME", root.constData(), 1);
    ::setenv("XDG_CONFIG_HOME", (root + "/config").constData(), 1);
    ::setenv("XDG_DATA_HOME", (root + "/data").constData(), 1);
    ::setenv("XDG_CACHE_HOME", (root + "/cache").constData(), 1);
    ::setenv("XDG_STATE_HOME", (root + "/state").constData(), 1);
    const QByteArray runtime = root + "/runtime";
    ::mkdir(runtime.constData(), 0700);
    ::setenv("XDG_RUNTIME_DIR", runtime.constData(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);

    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("ZIB Host"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ZIB_VERSION));
    zib::AppTheme::applyDark(app);
    const QString folder = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
    if (!QDir().mkpath(folder)) {
        std::fprintf(stderr, "screen_gallery: cannot create %s\n", argv[1]);
        return 1;
    }
    try {
        zibtest::runAsync(zib::LogService::shared().initialize());
        QSettings windowSettings(QDir(home.path()).filePath(QStringLiteral("shell.ini")),
                                 QSettings::IniFormat);
        Gallery gallery{QDir(folder)};
        shootPermissions(gallery, windowSettings);
        shootPairingOnboarding(gallery, windowSettings);
        shootSettings(gallery, windowSettings);
        shootIdentityRecovery(gallery, windowSettings);
        std::printf("%d screen pictures in %s\n", gallery.count(), QFile::encodeName(folder).constData());
        return 0;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "screen_gallery: %s\n", failure.what());
        return 1;
    }
}
