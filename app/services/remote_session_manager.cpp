/*
 * Ties the signaling client to the network monitor and takes both down again. initialize readies
 * storage and the identity first, then hooks the monitor and connects; from there network changes
 * drive reconnects and disconnects, and signaling events come back through the delegate.
 * _isShutDown is the shared gate: shutdown sets it before it unhooks anything, and callbacks that
 * check it then do nothing. The stopping runs as a spawned sequence of steps, whose one future is
 * kept for later callers.
 */
#include "app/services/remote_session_manager.h"

#include "app/services/crypto_service.h"
#include "app/services/device_storage.h"
#include "app/services/errors.h"
#include "app/services/host_identity.h"
#include "app/services/log_service.h"

namespace zib {

namespace {
const QString kSource = QStringLiteral("RemoteSession");
void log(const QString& message) {
    hlog(message, kSource);
}
} // namespace

RemoteSessionManager::RemoteSessionManager(NetworkMonitorService& networkMonitor)
    : _signaling(std::make_unique<SignalingService>())
    , _networkMonitor(networkMonitor) {
    // The field initialisers give the initial values; there is no input queue yet.
    _preventAutoLockSetting = &DeviceStorage::shared().preventAutoLockEnabled();
    _offerDelay = std::chrono::milliseconds(500);
    _setupTimeout = std::chrono::seconds(30);
    _removePreventAutoLockListener =
        _preventAutoLockSetting->addListener([this] { _syncAutoLockPrevention(); });
    _signaling->delegate = this;
}

// The setting, the signaling client and the monitor hold pointers or lambdas that lead back to
// this object, so each is unhooked here. The remover is empty after a shutdown, and calling an
// empty std::function would throw, hence the test.
RemoteSessionManager::~RemoteSessionManager() {
    if (_removePreventAutoLockListener) {
        _removePreventAutoLockListener();
    }
    _signaling->delegate = nullptr;
    _networkMonitor.onNetworkAvailable = nullptr;
    _networkMonitor.onNetworkUnavailable = nullptr;
}

QCoro::Task<void> RemoteSessionManager::initialize() {
    if (_isShutDown) {
        co_return;
    }
    auto& storage = DeviceStorage::shared();
    // Storage has to be ready before the identity is loaded, because the identity is loaded
    // through it.
    auto storageReady = storage.initialize();
    co_await storageReady;
    try {
        auto identity = loadOrCreateHostIdentity(storage, CryptoService::shared());
        co_await identity;
    } catch (const std::exception& e) {
        log(QStringLiteral("Host identity setup failed: ") + QString::fromUtf8(e.what()));
        // Logged here and passed on, so that the caller can still deal with the problem;
        // networking has not been started at this point.
        throw;
    }
    log(QStringLiteral("Initialized, device: ") + storage.getOrCreateDeviceId());
    // Asked again because shutdown may have run during the awaits above. Without this test the
    // monitor would be hooked up and a connection begun after everything was stopped.
    if (!_isShutDown) {
        _startNetworkMonitoring();
        spawn(_signaling->connect());
    }
}

// Both callbacks are in place before monitoring starts, so a change reported straight away is not
// lost.
void RemoteSessionManager::_startNetworkMonitoring() {
    _networkMonitor.onNetworkAvailable = [this] {
        if (_isShutDown) {
            return;
        }
        log(QStringLiteral("Network became available, triggering reconnect"));
        _signaling->reconnectImmediately();
    };
    _networkMonitor.onNetworkUnavailable = [this] {
        if (_isShutDown) {
            return;
        }
        log(QStringLiteral("Network unavailable, disconnecting signaling to avoid stale connection"));
        spawn(_signaling->disconnect());
    };
    _networkMonitor.startMonitoring();
}

void RemoteSessionManager::reconnect() {
    if (!_isShutDown) {
        spawn(_signaling->connect());
    }
}

// After shutdown has begun listeners hear nothing more, even though the steps are still running.
void RemoteSessionManager::notifyListeners() {
    if (!_isShutDown) {
        notify();
    }
}

void RemoteSessionManager::onSignalingStateChanged() {
    if (_isShutDown) {
        return;
    }
    notifyListeners();
}

void RemoteSessionManager::onPingRequest(const QString& deviceId) {
    if (_isShutDown) {
        return;
    }
    log(QStringLiteral("Ping from: ") + deviceId);
    spawn(_signaling->sendPong(deviceId));
}

// Phone sessions are admitted by the session lifecycle; until it is in place
// these requests are received and ignored.
void RemoteSessionManager::onConnectRequest(const QString&, const nlohmann::json&) {}
void RemoteSessionManager::onDisconnectRequest(const QString&) {}
void RemoteSessionManager::onWebRTCAnswer(const QString&, const QString&) {}
void RemoteSessionManager::onICECandidate(const QString&, const std::optional<QString>&, int,
                                          const QString&) {}
void RemoteSessionManager::onRenegotiationRequest(const QString&) {}

// Lock prevention follows the connected phones; with no phone sessions yet
// there is nothing to prevent.
void RemoteSessionManager::_syncAutoLockPrevention() {}

// The part up to spawn runs within the call, so on return the gate is closed and the callbacks are
// gone, whatever the steps still have to do.
Future<void> RemoteSessionManager::shutdown() {
    if (_shutdownFuture) {
        return *_shutdownFuture;
    }
    _isShutDown = true;
    if (_removePreventAutoLockListener) {
        _removePreventAutoLockListener();
        // Cleared so that the destructor does not call the remover a second time.
        _removePreventAutoLockListener = nullptr;
    }
    _syncAutoLockPrevention();
    _sessionGenerations.clear();
    _setupTimers.clear();
    // Detached before the disconnect below, so that its state changes do not come back to this
    // object.
    _signaling->delegate = nullptr;
    _networkMonitor.onNetworkAvailable = nullptr;
    _networkMonitor.onNetworkUnavailable = nullptr;
    _shutdownFuture = spawn(_performShutdown());
    return *_shutdownFuture;
}

// The future is not awaited. The listeners can go at once, because notifyListeners is already
// silent by then.
void RemoteSessionManager::dispose() {
    shutdown();
    removeAllListeners();
}

// A std::exception from a step is logged and goes no further, so one failed step does not keep the
// later ones from running. The parameters are taken by value because they must live in the
// coroutine across the await.
QCoro::Task<void> RemoteSessionManager::_runShutdownStep(QString name, Future<void> step) {
    try {
        co_await step;
    } catch (const std::exception& e) {
        log(QStringLiteral("Failed to stop ") + name + QStringLiteral(": ") + QString::fromUtf8(e.what()));
    }
}

QCoro::Task<void> RemoteSessionManager::_performShutdown() {
    // The entries are functions, not futures, so a step begins only when its turn comes. Signaling
    // is therefore not disconnected until the tails of both chains have finished or failed. The
    // lambdas use this object, which has to live until the sequence ends.
    const std::pair<QString, std::function<Future<void>()>> steps[] = {
        {QStringLiteral("automatic lock prevention"), [this] { return _autoLockChain.tail(); }},
        {QStringLiteral("capture demand"), [this] { return _captureChain.tail(); }},
        {QStringLiteral("signaling"), [this] { return spawn(_signaling->disconnect()); }},
        {QStringLiteral("network monitor"), [this] { return spawn(_networkMonitor.stopMonitoring()); }},
    };
    for (const auto& [name, start] : steps) {
        auto step = _runShutdownStep(name, start());
        co_await step;
    }
    _streamingSince.reset();
}

} // namespace zib
