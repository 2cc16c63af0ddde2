/*
 * Shows the recovery screen for a failed identity key and replaces it with the real host
 * application once initialization succeeds. retry() initializes the session manager again; reset()
 * first resets the stored identity and then retries. A further key failure updates the problem on
 * screen, while success sets _ready and hands the container over to ZIBHostApp. Both coroutines
 * hold a weak reference to _alive, so that one resumed after destruction leaves the members alone.
 */
#include "app/ui/identity_recovery_app.h"

#include "app/core/log_service.h"
#include "app/desktop/app_host_service.h"
#include "app/identity/device_storage.h"
#include "app/session/remote_session_manager.h"
#include "app/ui/app_icon.h"
#include "app/ui/app_theme.h"
#include "app/ui/identity_recovery_texts.h"
#include "app/ui/zib_host_app.h"

#include <QApplication>
#include <QDesktopServices>
#include <QLayout>
#include <QLocale>
#include <QUrl>
#include <QVBoxLayout>

namespace zib {

namespace {

// Fills in only what the caller left unset, so single parts can be replaced while the rest use the
// shared services.
IdentityRecoveryEnvironment withDefaults(IdentityRecoveryEnvironment environment) {
    if (!environment.storage) {
        environment.storage = &DeviceStorage::shared();
    }
    if (!environment.logFilePath) {
        environment.logFilePath = [] { return LogService::shared().logFilePath(); };
    }
    if (!environment.openFile) {
        environment.openFile = [](const QString& path) {
            QDesktopServices::openUrl(QUrl::fromLocalFile(path));
        };
    }
    if (!environment.endProcess) {
        environment.endProcess = [] { QCoreApplication::exit(0); };
    }
    return environment;
}

} // namespace

IdentityRecoveryApp::IdentityRecoveryApp(const IdentityKeyException& exception, RemoteSessionManager& manager,
                                         QWidget& container, IdentityRecoveryEnvironment environment)
    : _exception(exception)
    , _manager(manager)
    , _container(container)
    , _environment(withDefaults(std::move(environment))) {
    // The cast gives null when the running application is not a QApplication, and the look is then
    // left as it is.
    if (auto* application = qobject_cast<QApplication*>(QCoreApplication::instance())) {
        AppTheme::applyDark(*application);
        QApplication::setWindowIcon(appIcon());
    }
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    QLayout* layout = container.layout();
    if (!layout) {
        layout = new QVBoxLayout(&container);
        layout->setContentsMargins(0, 0, 0, 0);
    }

    IdentityRecoveryView::Callbacks callbacks;
    callbacks.retry = [this] { return retry(); };
    callbacks.reset = [this] { return reset(); };
    callbacks.quit = _environment.endProcess;
    // Without a log path openLog stays empty. The callback holds its own copies of the opener and
    // the path.
    if (const auto logFile = _environment.logFilePath()) {
        callbacks.openLog = [open = _environment.openFile, path = *logFile] { open(path); };
    }
    _view = new IdentityRecoveryView(_exception, _pairedCount(), std::move(callbacks), _environment.view,
                                     &container);
    layout->addWidget(_view);

    AppHostService& host = AppHostService::shared();
    // Until the host application takes over, quitting ends the process directly. The handler
    // copies endProcess and so does not depend on this object.
    host.onQuit = [end = _environment.endProcess] {
        end();
        return Future<void>::completed();
    };
    // The application lives in the tray: without this the screen could stay unseen.
    host.showMainWindow();
}

IdentityRecoveryApp::~IdentityRecoveryApp() {
    // Expires first, so that a retry or reset still waiting sees the object as gone.
    _alive.reset();
    // After the handover the quit handler is no longer the one set here, so it is left alone.
    if (!_ready) {
        AppHostService::shared().onQuit = {};
    }
    _hostApp.reset();
    // The container may have deleted the view already; the QPointer is then null and the delete
    // does nothing.
    delete _view.data();
}

QCoro::Task<void> IdentityRecoveryApp::retry() {
    const std::weak_ptr<bool> alive = _alive;
    try {
        auto initializing = _manager.initialize();
        co_await initializing;
    } catch (const IdentityKeyException& e) {
        if (!alive.expired()) {
            _showProblem(e);
        }
        co_return;
    }
    // _ready stops a second overlapping retry from building the host application twice.
    if (alive.expired() || _ready) {
        co_return;
    }
    _ready = true;
    _becomeHostApp();
}

QCoro::Task<void> IdentityRecoveryApp::reset() {
    const std::weak_ptr<bool> alive = _alive;
    try {
        auto resetting = _environment.storage->resetIdentity();
        co_await resetting;
    } catch (const IdentityKeyException& e) {
        if (!alive.expired()) {
            _showProblem(e);
        }
        co_return;
    }
    if (alive.expired()) {
        co_return;
    }
    // The phones are gone now, whatever the retry brings.
    _showProblem(_exception);
    // Resetting alone does not start the application; the retry does, and it shows its own failure
    // if the key still cannot be used.
    auto retrying = retry();
    co_await retrying;
}

int IdentityRecoveryApp::_pairedCount() const {
    return IdentityRecoveryTexts::pairedCount(*_environment.storage);
}

void IdentityRecoveryApp::_showProblem(const IdentityKeyException& exception) {
    _exception = exception;
    if (_view) {
        // The paired count is read from storage anew each time, so after a reset the screen shows
        // the current number.
        _view->setProblem(_exception, _pairedCount());
    }
}

void IdentityRecoveryApp::_becomeHostApp() {
    // Cleared before ZIBHostApp is built, so a handler set during its construction is not wiped.
    AppHostService::shared().onQuit = {};
    // The view may be inside one of its own button's signals here: it goes
    // once control is back in the event loop.
    if (_view) {
        _view->hide();
        _container.layout()->removeWidget(_view);
        _view->deleteLater();
        _view = nullptr;
    }
    _hostApp = std::make_unique<ZIBHostApp>(_manager, _container);
}

} // namespace zib
