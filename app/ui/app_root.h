#pragma once

#include "app/core/observable.h"
#include "app/ui/host_lifecycle_controller.h"
#include "app/ui/permissions_onboarding_view.h"
#include "app/ui/settings_view.h"
#include "app/ui/terminal_view_factory.h"
#include "async/future.h"

#include <QCoro/QCoroTask>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

class QStackedWidget;

namespace zib {

class DeviceStorage;
class PairingService;
class HostTerminalView;
class TerminalSessionManager;

// What the application root reads and asks of the rest of the application.
// The defaults (see AppRoot::productionEnvironment) are the shared services;
// tests substitute them.
struct AppRootEnvironment {
    std::function<QCoro::Task<bool>()> hasAllPermissions;
    // What the permissions step reads and asks.
    PermissionsOnboardingView::Environment permissions;
    // The pairing step starts the next attempt by itself (ZIB_HEADLESS=1).
    bool headlessPairing = false;
    TerminalSessionManager* sessions = nullptr;
    DeviceStorage* storage = nullptr;
    // Makes the terminal view of the active session.
    TerminalViewFactory terminalView;
    // The settings page's services; the root gives it the pairing service
    // and its pairing-success callback.
    SettingsEnvironment settings;
    // The session manager's reconnect to the signaling server and its shutdown.
    std::function<void()> reconnect;
    std::function<Future<void>()> shutdownManager;
};

// The top of the application's user interface: decides what the main window
// shows (a loading indicator, the onboarding steps, or the terminal window with
// its settings), reacts to the tray's requests, and answers the shell's
// questions before the window closes or the application quits (through the
// app-host service's callbacks, installed while it lives). Main thread only.
class AppRoot : public QWidget {
    Q_OBJECT
public:
    enum class Screen { loading, permissions, pairing, terminalWindow };

    explicit AppRoot(AppRootEnvironment environment, QWidget* parent = nullptr);
    ~AppRoot() override;

    Screen screen() const;
    // The terminal window shows the settings (true) or the active terminal.
    Observable<bool>& settingsVisible() { return _settingsVisible; }
    PairingService& pairingService() { return *_pairing; }
    HostTerminalView* terminalWindow() const { return _terminalWindow; }

    // The flow between the screens.
    QCoro::Task<void> checkOnboarding();
    void onPermissionsComplete();
    void completeOnboarding();
    void onPairingSuccess();
    void switchToSettings();
    void switchToTerminal();
    void showPairing();
    // The one shutdown run: the session manager's shutdown, then every
    // terminal session disposed. Later calls return the same run.
    Future<void> shutdown();

signals:
    void screenChanged();

private:
    void show(Screen screen);
    QWidget* makeOnboardingScreen(Screen screen);
    // Puts page in the stack's place for screen; the page there before goes.
    void replacePage(Screen screen, QWidget* page);
    QCoro::Task<std::optional<bool>> askAboutClosing();
    QCoro::Task<std::optional<bool>> askAboutQuitting();

    AppRootEnvironment _environment;
    Observable<bool> _settingsVisible{true};
    std::unique_ptr<PairingService> _pairing;
    std::unique_ptr<HostLifecycleController> _lifecycle;
    std::optional<Future<void>> _shutdown;
    QStackedWidget* _stack = nullptr;
    HostTerminalView* _terminalWindow = nullptr; // in _stack
    bool _loading = true;
    bool _showOnboarding = false;
    int _onboardingStep = 0;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

// The shared services as the root's environment; reconnect and shutdown go
// to the given session manager.
class RemoteSessionManager;
AppRootEnvironment productionEnvironment(RemoteSessionManager& manager);

} // namespace zib
