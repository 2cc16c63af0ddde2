#pragma once

#include "app/core/change_notifier.h"
#include "app/core/observable.h"
#include "app/desktop/screen_capture_service.h"
#include "app/session/client_input_queue.h"
#include "app/session/client_session_delegate.h"
#include "app/signaling/network_monitor_service.h"
#include "app/signaling/signaling_service.h"
#include "async/serial_chain.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace zib {

class ClientSession;
class TerminalBridge;

// Makes the session of one phone's connect request.
using ClientSessionFactory = std::function<std::shared_ptr<ClientSession>(
    const QString& deviceId, quint64 generation, ClientSessionDelegate& delegate)>;

// What the manager is built with; every member left empty or unchanged takes
// the production default. Tests shorten the timers and substitute the rest.
struct RemoteSessionManagerOptions {
    static constexpr std::chrono::milliseconds kOfferDelay{500};
    static constexpr std::chrono::milliseconds kSetupTimeout{30000};

    std::unique_ptr<SignalingService> signaling; // default: a new signaling client
    ScreenCaptureCollaborators screenCapture;
    ClientSessionFactory clientSessionFactory; // default: a ClientSession on the real WebRTC layer
    std::chrono::milliseconds offerDelay = kOfferDelay;
    std::chrono::milliseconds setupTimeout = kSetupTimeout;
    // Whether this host shows phones its desktop; a host without a display
    // tells them in "connect_ack" that it offers terminals only.
    bool sharesDesktop = true;
    std::function<std::chrono::system_clock::time_point()> clock; // default: the system clock
    // Starts the one-shot setup deadline; dropping the returned handle cancels
    // it. Default: a timer on the event loop.
    std::function<std::shared_ptr<void>(std::chrono::milliseconds, std::function<void()>)> startTimer;
    // The native display requests; each yields whether the native side
    // applied it and reports its own failures as false. Default: the display
    // wake service.
    std::function<Future<bool>()> wakeDisplay;
    std::function<Future<bool>()> refreshVideoCapture;
    std::function<Future<bool>(bool paused)> setVideoCapturePaused;
    std::function<Future<bool>(bool enabled)> setPreventAutoLock;
};

// The central host object: owns the signaling client, the shared screen
// capture and, per phone, the sessions, bridges, setup deadlines and the
// shutdown. Admits a paired phone's connect request, sets its session up under
// a fresh generation, relays offers, answers and candidates, and retires the
// phone on request, failure or missed deadline. Screens listen to it as a
// change notifier. Main thread only.
class RemoteSessionManager : public ChangeNotifier, public SignalingDelegate, public ClientSessionDelegate {
public:
    // The monitor is the shared one unless a test passes its own.
    explicit RemoteSessionManager(NetworkMonitorService& networkMonitor = NetworkMonitorService::shared(),
                                  RemoteSessionManagerOptions options = {});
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
    // Sessions whose peer connection is connected; streaming while there is one.
    int connectedClientCount() const;
    bool isStreaming() const { return connectedClientCount() > 0; }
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

    // ClientSessionDelegate
    void onSessionStateChanged(const QString& deviceId, quint64 generation,
                               rtc::PeerConnectionState state) override;
    void onSessionIceCandidate(const QString& deviceId, const rtc::IceCandidate& candidate) override;
    void onSessionOffer(const QString& deviceId, const rtc::SessionDescription& description) override;
    void onSessionDataChannelOpen(const QString& deviceId) override;
    void onSessionDataChannelMessage(const QString& deviceId, const std::string& text) override;
    void onSessionChunkedChannelOpen(const QString& deviceId) override;
    void onSessionChunkedChannelMessage(const QString& deviceId, quint64 generation,
                                        const std::string& text) override;
    void onSessionTerminalChannelOpen(const QString& deviceId) override;
    void onSessionTerminalChannelMessage(const QString& deviceId, const rtc::Bytes& bytes) override;

private:
    using SessionPtr = std::shared_ptr<ClientSession>;

    void _startNetworkMonitoring();

    // Session lifecycle.
    QCoro::Task<void> _handleConnectRequest(QString id, std::optional<QString> apnsToken);
    quint64 _beginSessionGeneration(const QString& id);
    bool _isCurrentSessionGeneration(const QString& id, quint64 generation) const;
    void _clearSessionGeneration(const QString& id, quint64 generation);
    void _armSetupDeadline(const QString& id, quint64 generation);
    void _cancelSetupDeadline(const QString& id);
    void _onSetupDeadline(const QString& id, quint64 generation);
    QCoro::Task<void> _startClientSession(QString id, quint64 generation);
    QCoro::Task<void> _performStartClientSession(QString id, quint64 generation);
    SessionPtr _createClientSession(const QString& id, quint64 generation, ClientSessionDelegate& delegate);
    QCoro::Task<void> _retireDevice(QString id);
    QCoro::Task<void> _cleanupSession(QString id);
    Future<void> _closeClientSession(SessionPtr session);
    SessionPtr _sessionOf(const QString& id) const { return _sessions.value(id); }
    // "2h 5m", "3m 7s" or "42s": whole units, for the log.
    static QString _formatDuration(std::chrono::milliseconds duration);
    // hours:minutes:seconds.microseconds, as in "0:00:30.000000".
    static QString _formatTimeout(std::chrono::milliseconds duration);

    // Routing of what the phones send on their channels.
    QCoro::Task<void> _handleMessage(QString id, std::string text);
    // Both take the message as _handleMessage parsed it (a discarded value
    // when the text is not JSON); the text is kept for log lines.
    bool _processTerminalControlMessage(const QString& id, const nlohmann::json& message);
    QCoro::Task<bool> _processSessionControlMessage(QString id, nlohmann::json message, std::string text);
    QCoro::Task<void> _refreshVideo(QString id, SessionPtr session);
    QCoro::Task<void> _setVideoPaused(QString id, SessionPtr session, bool paused);
    bool _isVideoPaused(const SessionPtr& session) const;
    void _broadcastDataChannelMessage(const std::string& text);
    void _startCursorMonitoring();
    QCoro::Task<void> _checkAccessibilityPermissions();

    // Machine state that follows the sessions.
    bool _isSetupPending() const;
    Future<void> _syncVideoCaptureDemand();
    QCoro::Task<void> _stopScreenCaptureIfUnused();
    void _syncAutoLockPrevention();
    void _updateNativeState();

    QCoro::Task<void> _performShutdown();
    QCoro::Task<void> _runShutdownStep(QString name, Future<void> step);

    std::unique_ptr<SignalingService> _signaling;
    NetworkMonitorService& _networkMonitor;
    ClientSessionFactory _clientSessionFactory;
    std::unique_ptr<ScreenCaptureService> _screenCapture;
    std::function<Future<bool>()> _wakeDisplayHook;
    std::function<Future<bool>()> _refreshVideoCaptureHook;
    std::function<Future<bool>(bool)> _setVideoCapturePausedHook;
    std::function<Future<bool>(bool)> _setPreventAutoLockHook;
    Observable<bool>* _preventAutoLockSetting = nullptr;
    std::chrono::milliseconds _offerDelay = RemoteSessionManagerOptions::kOfferDelay;
    bool _sharesDesktop = true;
    bool _autoLockApplied = false;
    bool _autoLockRetry = false;
    SerialChain _autoLockChain;
    std::map<const ClientSession*, bool> _videoPaused;
    std::optional<bool> _capturePausedApplied;
    bool _captureRetry = false;
    SerialChain _captureChain;
    QHash<QString, SessionPtr> _sessions;
    std::map<SessionPtr, Future<void>> _closingSessions;
    ClientInputQueue _inputQueue;
    std::map<QString, std::unique_ptr<TerminalBridge>> _terminalBridges;
    QHash<QString, quint64> _sessionGenerations;
    quint64 _generationCounter = 0;
    std::chrono::milliseconds _setupTimeout = RemoteSessionManagerOptions::kSetupTimeout;
    QHash<QString, std::shared_ptr<void>> _setupTimers;
    std::optional<std::chrono::system_clock::time_point> _streamingSince;
    bool _isShutDown = false;
    std::optional<Future<void>> _shutdownFuture;
    std::function<std::chrono::system_clock::time_point()> _clock;
    std::function<std::shared_ptr<void>(std::chrono::milliseconds, std::function<void()>)> _startTimer;
    // Expires with the manager; completion listeners check it first.
    std::shared_ptr<bool> _lifetime = std::make_shared<bool>(true);

    ChangeNotifier::Remover _removePreventAutoLockListener;
};

} // namespace zib
