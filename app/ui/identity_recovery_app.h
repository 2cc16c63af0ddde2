#pragma once

#include "app/identity/identity_key_exception.h"
#include "app/ui/identity_recovery_view.h"

#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class QWidget;

namespace zib {

class DeviceStorage;
class RemoteSessionManager;
class ZIBHostApp;

// What the recovery application reaches outside itself; every member left
// empty takes the production default. Tests substitute them.
struct IdentityRecoveryEnvironment {
    DeviceStorage* storage = nullptr; // default: the shared storage
    // The log file, when the log service writes one. Default: the shared log service's.
    std::function<std::optional<QString>()> logFilePath;
    // Opens a file with the desktop's handler for it.
    std::function<void(const QString& path)> openFile;
    // Ends the process. Default: leaves the event loop with status 0.
    std::function<void()> endProcess;
    // The view's question before a reset and its timer.
    IdentityRecoveryView::Environment view;
};

// The application started instead of the normal one when the host's identity
// key cannot be loaded: it shows the recovery screen in the main window's
// content area and runs its actions. A retry re-runs the session manager's
// initialisation; once one succeeds, the application turns into the normal
// root with the same manager, without a restart. Until then it answers the
// tray's quit by ending the process. Main thread only.
class IdentityRecoveryApp {
public:
    IdentityRecoveryApp(const IdentityKeyException& exception, RemoteSessionManager& manager,
                        QWidget& container, IdentityRecoveryEnvironment environment = {});
    ~IdentityRecoveryApp();
    IdentityRecoveryApp(const IdentityRecoveryApp&) = delete;
    IdentityRecoveryApp& operator=(const IdentityRecoveryApp&) = delete;

    // The problem shown now.
    const IdentityKeyException& exception() const { return _exception; }
    // A retry has succeeded: the normal root is shown.
    bool ready() const { return _ready; }
    // The recovery screen, until a retry succeeds.
    IdentityRecoveryView* view() const { return _view; }
    // The normal application, once a retry succeeded.
    ZIBHostApp* hostApp() const { return _hostApp.get(); }

    // The screen's actions.
    QCoro::Task<void> retry();
    QCoro::Task<void> reset();

private:
    int _pairedCount() const;
    void _showProblem(const IdentityKeyException& exception);
    void _becomeHostApp();

    IdentityKeyException _exception;
    RemoteSessionManager& _manager;
    QWidget& _container;
    IdentityRecoveryEnvironment _environment;
    bool _ready = false;
    QPointer<IdentityRecoveryView> _view; // a child of the container
    std::unique_ptr<ZIBHostApp> _hostApp;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace zib
