#pragma once

#include "app/services/change_notifier.h"
#include "app/services/network_monitor_service.h"
#include "app/services/observable.h"
#include "app/services/signaling_service.h"
#include "async/serial_chain.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QString>
#include <QTimer>
#include <chrono>
#include <memory>
#include <optional>

namespace zib {

// The central host object: owns the signaling client and, per phone, the
// sessions, bridges, setup deadlines and the shutdown. Screens listen to it as
// a change notifier. Main thread only.
class RemoteSessionManager : public ChangeNotifier, public SignalingDelegate {
public:
    // The monitor is the shared one unless a test passes its own.
    explicit RemoteSessionManager(NetworkMonitorService& networkMonitor = NetworkMonitorService::shared());
    ~RemoteSessionManager() override;

    // Loads (or makes) the host identity and starts networking. Throws
    // IdentityKeyException for an identity the user has to deal with.
    QCoro::Task<void> initialize();
    // Asks the signaling client to connect, unless shut down.
    void reconnect();
    // Runs once; every later call returns the same operation.
    Future<void> shutdown();
    // Starts shutdown without waiting, then releases the listeners.
    void dispose();

    bool isShutDown() const { return _isShutDown; }
    SignalingService& signaling() { return *_signaling; }

    void notifyListeners();

    // SignalingDelegate
    void onSignalingStateChanged() override;
    void onConnectRequest(const QString& deviceId, const nlohmann::json& data) override;
    void onPingRequest(const QString& deviceId) override;
    void onDisconnectRequest(const QString& deviceId) override;
    void onWebRTCAnswer(const QString& sdp, const QString& deviceId) override;
    void onICECandidate(const QString& candidate, const std::optional<QString>& sdpMid, int sdpMLineIndex,
                        const QString& deviceId) override;
    void onRenegotiationRequest(const QString& deviceId) override;

private:
    void _startNetworkMonitoring();
    void _syncAutoLockPrevention();
    QCoro::Task<void> _performShutdown();
    QCoro::Task<void> _runShutdownStep(QString name, Future<void> step);

    std::unique_ptr<SignalingService> _signaling;
    NetworkMonitorService& _networkMonitor;
    Observable<bool>* _preventAutoLockSetting = nullptr;
    std::chrono::milliseconds _offerDelay{500};
    bool _autoLockApplied = false;
    bool _autoLockRetry = false;
    SerialChain _autoLockChain;
    std::optional<bool> _capturePausedApplied;
    bool _captureRetry = false;
    SerialChain _captureChain;
    QHash<QString, quint64> _sessionGenerations;
    quint64 _generationCounter = 0;
    std::chrono::milliseconds _setupTimeout{30000};
    QHash<QString, std::shared_ptr<QTimer>> _setupTimers;
    std::optional<std::chrono::system_clock::time_point> _streamingSince;
    bool _isShutDown = false;
    std::optional<Future<void>> _shutdownFuture;

    ChangeNotifier::Remover _removePreventAutoLockListener;
};

} // namespace zib
