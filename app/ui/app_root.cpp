/*
 * Builds the main window's stack of screens and moves between them. checkOnboarding() picks the
 * screen from the permissions and the paired clients, at the start and whenever the application
 * becomes active; the onboarding screens' callbacks lead on to completeOnboarding(), which shows
 * the terminal window and reconnects. The constructor also connects the lifecycle controller and
 * the app-host service to this object, and the destructor undoes that before it deletes the
 * screens. Quitting and destruction share one shutdown run.
 */
#include "app/ui/app_root.h"

#include "app/core/host_environment.h"
#include "app/desktop/app_host_service.h"
#include "app/desktop/permissions_service.h"
#include "app/identity/device_storage.h"
#include "app/session/remote_session_manager.h"
#include "app/signaling/pairing_service.h"
#include "app/terminal/terminal_session_manager.h"
#include "app/ui/host_terminal_view.h"
#include "app/ui/pairing_onboarding_view.h"
#include "app/ui/settings_view.h"
#include "app/ui/terminal_view.h"

#include <QGuiApplication>
#include <QProgressBar>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace zib {

namespace {

// The name a pairing notice gives a phone that told none.
const QString kUnnamedPhone = QStringLiteral("iOS Device");

QWidget* loadingScreen(QWidget* parent) {
    auto* screen = new QWidget(parent);
    auto* layout = new QVBoxLayout(screen);
    auto* indicator = new QProgressBar(screen);
    indicator->setRange(0, 0); // busy
    indicator->setTextVisible(false);
    indicator->setMaximumWidth(160);
    layout->addStretch();
    layout->addWidget(indicator, 0, Qt::AlignCenter);
    layout->addStretch();
    return screen;
}

} // namespace

// The reconnect and shutdown functions hold a reference to manager, so it must outlive the root
// and the shutdown run that the root's destructor may start.
AppRootEnvironment productionEnvironment(RemoteSessionManager& manager) {
    AppRootEnvironment environment;
    environment.hasAllPermissions = [] { return PermissionsService::shared().hasAllPermissions(); };
    environment.permissions = PermissionsOnboardingView::productionEnvironment();
    environment.headlessPairing = headlessRequested();
    environment.sessions = &TerminalSessionManager::shared();
    environment.storage = &DeviceStorage::shared();
    environment.terminalView = TerminalView::factory();
    environment.reconnect = [&manager] { manager.reconnect(); };
    environment.shutdownManager = [&manager] { return manager.shutdown(); };
    return environment;
}

AppRoot::AppRoot(AppRootEnvironment environment, QWidget* parent)
    : QWidget(parent)
    , _environment(std::move(environment))
    , _pairing(std::make_unique<PairingService>()) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    _stack = new QStackedWidget(this);
    layout->addWidget(_stack);
    // Pages are added in the order of the Screen enum, since screen() and show() cast between the
    // enum and the stack index: loading is 0, permissions 1, pairing 2 and terminalWindow 3. The
    // two empty widgets hold places 1 and 2.
    _stack->addWidget(loadingScreen(_stack));
    // The onboarding screens are made when they are shown (see show()).
    _stack->addWidget(new QWidget(_stack));
    _stack->addWidget(new QWidget(_stack));
    _terminalWindow = new HostTerminalView(
        *_environment.sessions, *_environment.storage, _settingsVisible,
        [this](QWidget* parent) {
            // A copy, so that _environment.settings stays intact for the next settings page after
            // this one is moved into the view.
            SettingsEnvironment settings = _environment.settings;
            settings.pairing = _pairing.get();
            settings.onPairingSuccess = [this] { onPairingSuccess(); };
            return new SettingsView(std::move(settings), parent);
        },
        _environment.terminalView, _stack);
    _stack->addWidget(_terminalWindow);

    // Coming back to the application (after granting a permission, say)
    // moves the onboarding on.
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) {
            // This runs after the onboarding too: if a permission is missing by then, the
            // permissions screen comes back.
            spawn(checkOnboarding());
        }
    });

    HostLifecycleController::Callbacks callbacks;
    callbacks.askAboutClosing = [this]() -> QCoro::Task<CloseNoticeAnswer> {
        return showCloseWindowNotice(window());
    };
    callbacks.askAboutQuitting = [this](int count) { return showQuitWarning(count, window()); };
    callbacks.showWindowForPrompt = [] { return AppHostService::shared().showWindowForPrompt(); };
    callbacks.restoreWindowAfterPrompt = [] { return AppHostService::shared().restoreWindowAfterPrompt(); };
    callbacks.reportSessionCount = [](int count) {
        AppHostService::shared().updateTerminalSessionCount(count);
    };
    _lifecycle = std::make_unique<HostLifecycleController>(*_environment.sessions, *_environment.storage,
                                                           std::move(callbacks));
    _lifecycle->start();
    spawn(checkOnboarding());

    AppHostService& host = AppHostService::shared();
    host.onConfirmWindowClose = [this] { return askAboutClosing(); };
    host.onConfirmQuit = [this] { return askAboutQuitting(); };
    host.onQuit = [this] { return shutdown(); };
    host.onShowPairing = [this] { showPairing(); };
    host.onShowSettings = [this] { switchToSettings(); };
    host.onShowTerminal = [this] { switchToTerminal(); };
}

AppRoot::~AppRoot() {
    // Expires the weak pointer of a checkOnboarding() still waiting for its answer, so that it
    // returns without touching this object.
    _alive.reset();
    // The callbacks capture this, so they go before anything they use is torn down.
    AppHostService::shared().clearCallbacks();
    _lifecycle->stop();
    shutdown();
    // The screens go before the members they use: the terminal window
    // watches _settingsVisible, the pairing screen ends its attempt on
    // _pairing.
    delete _stack;
}

AppRoot::Screen AppRoot::screen() const {
    return static_cast<Screen>(_stack->currentIndex());
}

// The onboarding screens live only while they are shown: the permissions
// screen polls and the pairing screen holds an attempt open while they live,
// and each starts afresh when it comes back.
void AppRoot::show(Screen screen) {
    const auto left = static_cast<Screen>(_stack->currentIndex());
    // A repeated check that picks the same screen stops here, so a pairing attempt in progress is
    // not started afresh.
    if (left == screen) {
        return;
    }
    const auto onboarding = [](Screen each) {
        return each == Screen::permissions || each == Screen::pairing;
    };
    if (onboarding(screen)) {
        // The real page is in place before the switch, so the empty placeholder does not appear.
        replacePage(screen, makeOnboardingScreen(screen));
    }
    _stack->setCurrentIndex(static_cast<int>(screen));
    if (onboarding(left)) {
        // Done after the switch, when the page left is no longer the current one; removing the
        // current page would make the stack choose another by itself.
        replacePage(left, new QWidget(_stack));
    }
    Q_EMIT screenChanged();
}

// show() calls this for the two onboarding screens only; whatever is not permissions gets the
// pairing screen.
QWidget* AppRoot::makeOnboardingScreen(Screen screen) {
    if (screen == Screen::permissions) {
        return new PermissionsOnboardingView(
            _environment.permissions, [this] { onPermissionsComplete(); }, _stack);
    }
    // Success and "Skip" both end the onboarding; the settings' pairing
    // success is the one that tells the shell.
    PairingOnboardingView::Callbacks callbacks;
    callbacks.complete = [this] { completeOnboarding(); };
    callbacks.skip = [this] { completeOnboarding(); };
    return new PairingOnboardingView(*_pairing, std::move(callbacks), _environment.headlessPairing, _stack);
}

void AppRoot::replacePage(Screen screen, QWidget* page) {
    QWidget* old = _stack->widget(static_cast<int>(screen));
    // Inserting first keeps the other indexes right: for pairing, the new page takes 2 and the old
    // one moves to 3, then its removal brings the terminal window back from 4 to 3.
    _stack->insertWidget(static_cast<int>(screen), page);
    _stack->removeWidget(old);
    // A button of the old page may be what led here.
    old->hide();
    // removeWidget() does not delete the page, and deleting it at once could destroy a button
    // whose click handler is still running.
    old->deleteLater();
}

QCoro::Task<void> AppRoot::checkOnboarding() {
    const std::weak_ptr<bool> alive = _alive;
    auto checking = _environment.hasAllPermissions();
    const bool permissions = co_await checking;
    // The root may have been destroyed during the wait, so no member is read before this test.
    if (alive.expired()) {
        co_return;
    }
    const bool paired = _environment.storage->hasPairedClients();
    _loading = false;
    _showOnboarding = !(permissions && paired);
    if (!_showOnboarding) {
        show(Screen::terminalWindow);
        co_return;
    }
    // Permissions come first: with them granted and no paired client the step is 1, and without
    // them it is 0 whether or not a client is paired.
    _onboardingStep = permissions ? 1 : 0;
    show(_onboardingStep == 0 ? Screen::permissions : Screen::pairing);
    AppHostService::shared().showMainWindow();
}

void AppRoot::onPermissionsComplete() {
    // A host that is already paired skips the pairing step.
    if (_environment.storage->hasPairedClients()) {
        completeOnboarding();
        return;
    }
    _onboardingStep = 1;
    show(Screen::pairing);
}

void AppRoot::completeOnboarding() {
    _showOnboarding = false;
    show(Screen::terminalWindow);
    _environment.reconnect();
}

void AppRoot::onPairingSuccess() {
    _environment.reconnect();
    // Without a result the reconnect still happens, but no notice is given.
    if (const auto result = _pairing->result()) {
        AppHostService::shared().notifyPairingComplete(result->deviceName.value_or(kUnnamedPhone));
    }
}

void AppRoot::switchToSettings() {
    _settingsVisible.set(true);
}

void AppRoot::switchToTerminal() {
    // Makes sure there is a session to show before the settings give way to the terminal.
    if (!_environment.sessions->activeSession()) {
        _environment.sessions->createSession(HostTerminalView::kDefaultColumns, std::nullopt,
                                             HostTerminalView::kDefaultRows);
    }
    _settingsVisible.set(false);
}

void AppRoot::showPairing() {
    // If nothing is missing, the check shows the terminal window, which then has its settings
    // open; otherwise the onboarding step takes over.
    switchToSettings();
    spawn(checkOnboarding());
}

Future<void> AppRoot::shutdown() {
    if (!_shutdown) {
        // The lambda captures nothing and takes its values as parameters, which are copied into
        // the coroutine's frame. Captures would be lost with the temporary lambda, and using this
        // would fail when the run outlasts the root.
        _shutdown = spawn([](std::function<Future<void>()> shutdownManager,
                             TerminalSessionManager* sessions) -> QCoro::Task<void> {
            // Sessions are disposed only once the manager's shutdown has finished.
            co_await shutdownManager();
            sessions->disposeAll();
        }(_environment.shutdownManager, _environment.sessions));
    }
    return *_shutdown;
}

QCoro::Task<std::optional<bool>> AppRoot::askAboutClosing() {
    auto confirming = _lifecycle->confirmWindowClose();
    co_return co_await confirming;
}

QCoro::Task<std::optional<bool>> AppRoot::askAboutQuitting() {
    auto confirming = _lifecycle->confirmQuit();
    co_return co_await confirming;
}

} // namespace zib
