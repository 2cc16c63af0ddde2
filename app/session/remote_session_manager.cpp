/*
 * Turns connect requests from paired phones into sessions that stream one shared screen capture,
 * and routes what the phones send to the terminal, window and input services. A connect request
 * gets a generation number; capture start, session creation, initialization and the offer then run
 * as a coroutine that compares the number after its waits and stops once it is outdated.
 * _sessions, _sessionGenerations and _videoPaused together decide whether capture may pause or
 * stop, so code that changes them has to run the matching sync functions. shutdown() sets
 * _isShutDown first, and callbacks that still arrive return early on it.
 */
#include "app/session/remote_session_manager.h"

#include "app/core/errors.h"
#include "app/core/log_service.h"
#include "app/core/message_fields.h"
#include "app/desktop/app_host_service.h"
#include "app/desktop/cursor_service.h"
#include "app/desktop/display_wake_service.h"
#include "app/desktop/input_service.h"
#include "app/desktop/permissions_service.h"
#include "app/desktop/window_manager_service.h"
#include "app/identity/crypto_service.h"
#include "app/identity/device_storage.h"
#include "app/identity/host_identity.h"
#include "app/session/client_session.h"
#include "app/terminal/terminal_bridge.h"
#include "protocol/bounded_json.h"
#include "protocol/data_channel_probe.h"
#include "protocol/wire_message.h"

#include <QCoro/QCoroTimer>
#include <algorithm>
#include <exception>
#include <vector>

namespace zib {

namespace {
const QString kSource = QStringLiteral("RemoteSession");
void log(const QString& message) {
    hlog(message, kSource);
}
QString stateName(rtc::PeerConnectionState state) {
    return QString::fromStdString(rtc::toString(state));
}
// A one-shot timer on the event loop; dropping the handle stops it. The
// handle may be dropped from inside the timeout, so the timer is deleted later.
std::shared_ptr<void> startEventLoopTimer(std::chrono::milliseconds timeout, std::function<void()> fired) {
    std::shared_ptr<QTimer> timer(new QTimer, [](QTimer* t) {
        // Stopped at once, because deleteLater leaves the timer alive until the event loop gets to
        // it, and it could still fire in between.
        t->stop();
        t->deleteLater();
    });
    timer->setSingleShot(true);
    QObject::connect(timer.get(), &QTimer::timeout, std::move(fired));
    timer->start(timeout);
    return timer;
}
// An empty function in the options selects the fallback, so a caller can replace a single hook and
// keep the defaults for the others.
template <typename F, typename Default>
std::function<F> orDefault(std::function<F> given, Default fallback) {
    return given ? std::move(given) : std::function<F>(std::move(fallback));
}
} // namespace

// Wires up the hooks and listeners but starts nothing: signaling connects and network monitoring
// begins from initialize().
RemoteSessionManager::RemoteSessionManager(NetworkMonitorService& networkMonitor,
                                           RemoteSessionManagerOptions options)
    : _signaling(options.signaling ? std::move(options.signaling) : std::make_unique<SignalingService>())
    , _networkMonitor(networkMonitor) {
    // The field initialisers give the initial values and the empty input queue.
    _clientSessionFactory =
        orDefault(std::move(options.clientSessionFactory),
                  [this](const QString& id, quint64 generation, ClientSessionDelegate& delegate) {
                      return _createClientSession(id, generation, delegate);
                  });
    _screenCapture = std::make_unique<ScreenCaptureService>(std::move(options.screenCapture));
    _clock = orDefault(std::move(options.clock), [] { return std::chrono::system_clock::now(); });
    _startTimer = orDefault(std::move(options.startTimer), startEventLoopTimer);
    _preventAutoLockSetting = &DeviceStorage::shared().preventAutoLockEnabled();
    _offerDelay = options.offerDelay;
    _sharesDesktop = options.sharesDesktop;
    _setupTimeout = options.setupTimeout;
    // The hooks look the display wake service up per call: tests replace it.
    _wakeDisplayHook =
        orDefault(std::move(options.wakeDisplay), [] { return DisplayWakeService::shared().wakeDisplay(); });
    _refreshVideoCaptureHook = orDefault(std::move(options.refreshVideoCapture),
                                         [] { return DisplayWakeService::shared().refreshVideoCapture(); });
    _setVideoCapturePausedHook = orDefault(std::move(options.setVideoCapturePaused), [](bool paused) {
        return DisplayWakeService::shared().setVideoCapturePaused(paused);
    });
    _setPreventAutoLockHook = orDefault(std::move(options.setPreventAutoLock), [](bool enabled) {
        return DisplayWakeService::shared().setPreventAutoLock(enabled);
    });
    // The listener captures this while the setting belongs to the shared storage, so it has to be
    // removed by shutdown() or the destructor.
    _removePreventAutoLockListener =
        _preventAutoLockSetting->addListener([this] { _syncAutoLockPrevention(); });
    // Attached last, so that a signaling callback finds the factory, the clock and the hooks in
    // place.
    _signaling->delegate = this;
}

RemoteSessionManager::~RemoteSessionManager() {
    // Goes first: chained requests and close callbacks hold a weak pointer to _lifetime and, once
    // it has expired, return without touching the members.
    _lifetime.reset();
    _setupTimers.clear();
    if (_removePreventAutoLockListener) {
        _removePreventAutoLockListener();
    }
    _signaling->delegate = nullptr;
    _networkMonitor.onNetworkAvailable = nullptr;
    _networkMonitor.onNetworkUnavailable = nullptr;
    // shutdown() has already cleared these two callbacks. The services are shared, so clearing
    // them a second time could remove callbacks that were set by someone else since.
    if (!_isShutDown) {
        CursorService::shared().setCursorChangeCallback({});
        WindowManagerService::shared().setMessageSink({});
    }
}

// Storage must be ready before the identity is read from it, and the identity must exist before
// signaling connects. An identity failure is logged and rethrown, so neither monitoring nor
// signaling starts.
QCoro::Task<void> RemoteSessionManager::initialize() {
    if (_isShutDown) {
        co_return;
    }
    auto& storage = DeviceStorage::shared();
    auto storageReady = storage.initialize();
    co_await storageReady;
    try {
        auto identity = loadOrCreateHostIdentity(storage, CryptoService::shared());
        co_await identity;
    } catch (const std::exception& e) {
        log(QStringLiteral("Host identity setup failed: ") + QString::fromUtf8(e.what()));
        throw;
    }
    log(QStringLiteral("Initialized, device: ") + storage.getOrCreateDeviceId());
    // Shutdown may have happened during the waits above; starting the monitoring now would install
    // again the network callbacks that it cleared.
    if (!_isShutDown) {
        _startNetworkMonitoring();
        spawn(_signaling->connect());
    }
}

void RemoteSessionManager::_startNetworkMonitoring() {
    // Both callbacks capture a bare this, which is why shutdown() and the destructor reset them.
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

void RemoteSessionManager::notifyListeners() {
    if (!_isShutDown) {
        notify();
    }
}

void RemoteSessionManager::onSignalingStateChanged() {
    if (_isShutDown) {
        return;
    }
    _updateNativeState();
    notifyListeners();
}

void RemoteSessionManager::onPingRequest(const QString& deviceId) {
    if (_isShutDown) {
        return;
    }
    log(QStringLiteral("Ping from: ") + deviceId);
    spawn(_signaling->sendPong(deviceId));
}

void RemoteSessionManager::onConnectRequest(const QString& deviceId, const nlohmann::json& data) {
    if (_isShutDown) {
        return;
    }
    // Only the token is kept: the phone decides how large the rest of data is.
    const ChannelValue* token = messageField(data, "apnsToken");
    // A token that is missing or not a string is passed as nullopt, which leaves the stored one
    // untouched.
    spawn(_handleConnectRequest(deviceId, token && token->is_string() ? std::optional(channelText(*token))
                                                                      : std::nullopt));
}

QCoro::Task<void> RemoteSessionManager::_handleConnectRequest(QString id, std::optional<QString> apnsToken) {
    log(QStringLiteral("Connect request from: ") + id);
    auto& storage = DeviceStorage::shared();
    if (!storage.getPairedClient(id)) {
        log(QStringLiteral("Ignoring connect request from unpaired device: ") + id);
        co_return;
    }
    if (apnsToken) {
        // The storage writes are spawned and not awaited, so the session setup does not wait for
        // them.
        spawn(storage.storeApnsToken(id, *apnsToken));
    }
    spawn(storage.setLastConnectedClient(id));
    spawn(storage.setLastConnectedAt(_clock()));

    // Taken before the old session is cleaned up. An older setup for this phone becomes outdated
    // at once, and the new entry counts as a pending setup, so the cleanup neither pauses nor
    // stops the capture that the next session is about to use.
    const quint64 generation = _beginSessionGeneration(id);
    if (_sessions.contains(id)) {
        log(QStringLiteral("Reconnect from ") + id + QStringLiteral(", resetting session"));
        auto cleanup = _cleanupSession(id);
        co_await cleanup;
        // Another connect request or a disconnect can arrive while the cleanup waits. A newer
        // request runs its own setup and sends its own ack, so this one ends here.
        if (!_isCurrentSessionGeneration(id, generation)) {
            log(QStringLiteral("Connect request for ") + id + QStringLiteral(" became stale during cleanup"));
            co_return;
        }
    }
    // The ack goes out before the setup has run, so it does not tell the phone that capture or the
    // session succeeded.
    spawn(_signaling->sendConnectAck(id, _sharesDesktop));
    auto starting = _startClientSession(id, generation);
    co_await starting;
}

// Generations: every connect request supersedes whatever is in flight for the
// same phone; a step that waited goes on only while its number is current.

quint64 RemoteSessionManager::_beginSessionGeneration(const QString& id) {
    // One counter serves all phones. If a phone connects twice and gets 7 and then 8, the insert
    // replaces 7, and the setup that carries 7 stops at its next check. The new entry also gets a
    // fresh deadline.
    const quint64 generation = ++_generationCounter;
    _sessionGenerations.insert(id, generation);
    _armSetupDeadline(id, generation);
    return generation;
}

// False for a superseded number and also for a phone without an entry, as after a retirement or a
// shutdown.
bool RemoteSessionManager::_isCurrentSessionGeneration(const QString& id, quint64 generation) const {
    const auto it = _sessionGenerations.constFind(id);
    return it != _sessionGenerations.cend() && *it == generation;
}

void RemoteSessionManager::_clearSessionGeneration(const QString& id, quint64 generation) {
    // Keeps a late failure of an old setup from removing the entry and the deadline of the request
    // that replaced it.
    if (!_isCurrentSessionGeneration(id, generation)) {
        return;
    }
    _sessionGenerations.remove(id);
    _cancelSetupDeadline(id);
    // The removed entry may have been a pending setup that kept capture running, so the demand is
    // worked out again.
    _syncVideoCaptureDemand();
}

void RemoteSessionManager::_armSetupDeadline(const QString& id, quint64 generation) {
    _cancelSetupDeadline(id);
    _setupTimers.insert(
        id, _startTimer(_setupTimeout, [this, id, generation] { _onSetupDeadline(id, generation); }));
}

void RemoteSessionManager::_cancelSetupDeadline(const QString& id) {
    // Removing the entry drops the handle, and with startEventLoopTimer that is what stops the
    // timer.
    _setupTimers.remove(id);
}

void RemoteSessionManager::_onSetupDeadline(const QString& id, quint64 generation) {
    if (_isShutDown || !_isCurrentSessionGeneration(id, generation)) {
        return;
    }
    // Runs inside the timer's own callback, and id refers to the copy captured there. It stays
    // valid after this line because startEventLoopTimer deletes the timer, and the callback with
    // it, later.
    _setupTimers.remove(id);
    auto session = _sessionOf(id);
    // A stored session of another generation is treated as no session: its Connected state must
    // not pass for the success of this setup.
    if (session && session->generation() != generation) {
        session.reset();
    }
    if (session && session->connectionState() == rtc::PeerConnectionState::Connected) {
        return;
    }
    log(QStringLiteral("Session setup for ") + id + QStringLiteral(" did not connect within ") +
        _formatTimeout(_setupTimeout) + QStringLiteral(" (state: ") +
        (session ? stateName(session->connectionState()) : QStringLiteral("no session")) +
        QStringLiteral("), retiring"));
    // Handles both cases: a stored session that has not connected, and a setup that has not stored
    // one yet.
    spawn(_retireDevice(id));
}

// Session setup.

QCoro::Task<void> RemoteSessionManager::_startClientSession(QString id, quint64 generation) {
    // The syncs below have to run whether the setup returns or throws, since either way it may
    // have left capture running without a user. An exception is kept until they are done and then
    // rethrown.
    std::exception_ptr failure;
    try {
        auto starting = _performStartClientSession(id, generation);
        co_await starting;
    } catch (...) {
        // Stored here because a coroutine cannot co_await inside a catch handler.
        failure = std::current_exception();
    }
    _syncAutoLockPrevention();
    auto demand = _syncVideoCaptureDemand();
    co_await demand;
    auto stopping = _stopScreenCaptureIfUnused();
    co_await stopping;
    if (failure) {
        std::rethrow_exception(failure);
    }
}

QCoro::Task<void> RemoteSessionManager::_performStartClientSession(QString id, quint64 generation) {
    if (_isShutDown) {
        co_return;
    }
    // The generation already counts as a pending setup, so this asks for running capture, and the
    // wait lets that request finish before capture is started.
    auto demand = _syncVideoCaptureDemand();
    co_await demand;
    if (_isShutDown || !_isCurrentSessionGeneration(id, generation)) {
        co_return;
    }

    auto starting = _screenCapture->ensureStarted();
    const std::optional<SharedScreenCapture> capture = co_await starting;
    if (!capture || _isShutDown) {
        log(QStringLiteral("Failed to start screen capture for ") + id);
        // Without the entry the phone no longer counts as a pending setup, so _startClientSession
        // can stop the capture if nobody else uses it. If a newer request has taken over, its
        // entry stays.
        _clearSessionGeneration(id, generation);
        co_return;
    }
    // No session has been created at this point, so an outdated setup has nothing to close.
    if (!_isCurrentSessionGeneration(id, generation)) {
        log(QStringLiteral("Session setup for ") + id + QStringLiteral(" became stale"));
        co_return;
    }

    const SessionPtr session = _clientSessionFactory(id, generation, *this);
    // Stored before initialize() is awaited, so that state changes, answers and candidates that
    // arrive during the wait find the session by its id.
    _sessions.insert(id, session);
    auto initializing = session->initialize(capture->videoTrack, capture->stream, capture->audioTrack);
    const bool initialized = co_await initializing;
    if (_isShutDown) {
        co_return; // the session stays stored; shutdown closes it
    }
    // Removes the entry if it still holds this very session. During the wait a newer request may
    // have stored its own session under the same id, and that one has to stay.
    const auto forget = [&] {
        if (_sessionOf(id) == session) {
            _sessions.remove(id);
        }
    };
    if (!initialized) {
        log(QStringLiteral("Failed to initialize session for ") + id);
        forget();
        _clearSessionGeneration(id, generation);
        auto closing = _closeClientSession(session);
        co_await closing;
        co_return;
    }
    // The generation shows a newer request or a retirement, the stored pointer shows that a
    // cleanup took the session out. In the second case the cleanup may still be closing it, and
    // _closeClientSession then joins that close.
    if (!_isCurrentSessionGeneration(id, generation) || _sessionOf(id) != session) {
        forget();
        auto closing = _closeClientSession(session);
        co_await closing;
        co_return;
    }
    _updateNativeState();
    notifyListeners();

    auto pause = QCoro::sleepFor(_offerDelay);
    co_await pause;
    if (_isShutDown) {
        co_return;
    }
    // Checked again because the phone can disconnect, reconnect or fail during the delay; an offer
    // from an outdated session would reach a phone that is negotiating with the next one.
    if (_isCurrentSessionGeneration(id, generation) && _sessionOf(id) == session) {
        auto offering = session->createOffer(false);
        co_await offering;
    } else if (_sessionOf(id) == session) {
        // Outdated but still stored, so closing falls to this setup. If the entry is gone or holds
        // another session, the cleanup that took this one out closes it.
        _sessions.remove(id);
        auto closing = _closeClientSession(session);
        co_await closing;
    }
}

RemoteSessionManager::SessionPtr RemoteSessionManager::_createClientSession(const QString& id,
                                                                            quint64 generation,
                                                                            ClientSessionDelegate& delegate) {
    return std::make_shared<ClientSession>(delegate, id, generation);
}

// Answers, candidates and renegotiation between signaling and the session.

void RemoteSessionManager::onWebRTCAnswer(const QString& sdp, const QString& deviceId) {
    if (_isShutDown) {
        return;
    }
    if (const auto session = _sessionOf(deviceId)) {
        spawn(session->setRemoteAnswer(sdp));
    } else {
        log(QStringLiteral("WebRTC answer for unknown session: ") + deviceId);
    }
}

void RemoteSessionManager::onICECandidate(const QString& candidate, const std::optional<QString>& sdpMid,
                                          int sdpMLineIndex, const QString& deviceId) {
    if (_isShutDown) {
        return;
    }
    if (const auto session = _sessionOf(deviceId)) {
        spawn(session->addIceCandidate(candidate, sdpMid, sdpMLineIndex));
    } else {
        log(QStringLiteral("ICE candidate for unknown session: ") + deviceId);
    }
}

void RemoteSessionManager::onRenegotiationRequest(const QString& deviceId) {
    if (_isShutDown) {
        return;
    }
    if (const auto session = _sessionOf(deviceId)) {
        spawn(session->createOffer(true));
    }
}

void RemoteSessionManager::onSessionOffer(const QString& deviceId,
                                          const rtc::SessionDescription& description) {
    if (_isShutDown) {
        return;
    }
    spawn(_signaling->sendWebRTCOffer(QString::fromStdString(description.sdp), ClientSession::iceServers(),
                                      deviceId));
}

void RemoteSessionManager::onSessionIceCandidate(const QString& deviceId,
                                                 const rtc::IceCandidate& candidate) {
    if (_isShutDown) {
        return;
    }
    // A missing sdpMid is passed on as missing and not as an empty string, while a missing line
    // index becomes 0.
    const std::optional<QString> sdpMid =
        candidate.sdpMid ? std::optional<QString>(QString::fromStdString(*candidate.sdpMid)) : std::nullopt;
    spawn(_signaling->sendICECandidate(QString::fromStdString(candidate.candidate), sdpMid,
                                       candidate.sdpMLineIndex.value_or(0), deviceId));
}

void RemoteSessionManager::onSessionStateChanged(const QString& deviceId, quint64 generation,
                                                 rtc::PeerConnectionState state) {
    if (_isShutDown) {
        return;
    }
    const auto session = _sessionOf(deviceId);
    const QString prefix = QStringLiteral("[") + deviceId + QStringLiteral("] ");
    // Without the generation check, a Failed or Closed from a superseded session would tear down
    // the session that replaced it under the same id.
    if (!session || session->generation() != generation) {
        log(prefix + QStringLiteral("Ignoring state from superseded session: ") + stateName(state));
        return;
    }
    log(prefix + QStringLiteral("WebRTC state: ") + stateName(state));
    _syncAutoLockPrevention();
    switch (state) {
    case rtc::PeerConnectionState::Connected:
        // The deadline ends here but the generation entry stays: messages on the chunked channel
        // are accepted only while it is current, and it keeps the screen capture from being
        // stopped.
        _cancelSetupDeadline(deviceId);
        break;
    case rtc::PeerConnectionState::Failed:
    case rtc::PeerConnectionState::Disconnected:
    case rtc::PeerConnectionState::Closed:
        // Removed before the cleanup starts, because the cleanup ends by stopping an unused screen
        // capture, and a remaining entry would count as use. Disconnected is treated as final,
        // like Failed: the phone has to send a new connect request.
        _clearSessionGeneration(deviceId, generation);
        spawn(_cleanupSession(deviceId));
        break;
    case rtc::PeerConnectionState::New:
    case rtc::PeerConnectionState::Connecting:
        return;
    }
    _updateNativeState();
    notifyListeners();
}

// Routing of what the phones send. Terminal control goes to the phone's
// terminal bridge and session control is handled here, both at once; every
// other message waits its turn in the phone's input queue for the window
// manager and then the input service.

void RemoteSessionManager::onSessionDataChannelMessage(const QString& deviceId, const std::string& text) {
    if (_isShutDown) {
        return;
    }
    // The decoded message serves as a filter here. What goes on is the original text, which
    // _handleMessage parses again.
    const auto message = protocol::WireMessageCodec::tryDecode(text);
    if (!message || message->type == "ping" || message->type == "pong") {
        return; // pings are answered only on "data"
    }
    spawn(_handleMessage(deviceId, text));
}

void RemoteSessionManager::onSessionChunkedChannelMessage(const QString& deviceId, quint64 generation,
                                                          const std::string& text) {
    if (_isShutDown) {
        return;
    }
    const auto session = _sessionOf(deviceId);
    // Both comparisons matter: the first rejects a message from a replaced session, the second one
    // from a session that is still stored although a newer request or a retirement has outdated
    // it.
    if (!session || session->generation() != generation ||
        !_isCurrentSessionGeneration(deviceId, generation)) {
        return;
    }
    const auto message = protocol::WireMessageCodec::tryDecode(text);
    if (!message || message->type == "pong") {
        return;
    }
    if (message->type == "ping") {
        // The pong returns the probe id of the ping, so a ping without a valid id gets no answer.
        // It is still consumed and does not reach the input queue.
        if (const auto probeId = protocol::parseDataChannelProbeId(message->data)) {
            session->sendChunkedMessage(protocol::WireMessageCodec::encode("pong", {{"probeId", *probeId}}));
        }
        return;
    }
    spawn(_handleMessage(deviceId, text));
}

void RemoteSessionManager::onSessionTerminalChannelMessage(const QString& deviceId, const rtc::Bytes& bytes) {
    if (_isShutDown) {
        return;
    }
    // The bridge is created when the terminal channel opens; bytes for a phone that has none are
    // dropped.
    if (const auto bridge = _terminalBridges.find(deviceId); bridge != _terminalBridges.end()) {
        bridge->second->onTerminalBytes(bytes);
    }
}

QCoro::Task<void> RemoteSessionManager::_handleMessage(QString id, std::string text) {
    // Taken before the first wait, so that the check handed to the queue can tell the session that
    // sent the message from one that replaced it in the meantime.
    const SessionPtr session = _sessionOf(id);
    auto message = protocol::parseBoundedJsonOrDiscarded(text);
    if (_processTerminalControlMessage(id, message)) {
        co_return;
    }
    // message is moved away here, so the steps below work from text.
    auto control = _processSessionControlMessage(id, std::move(message), text);
    if (co_await control) {
        co_return;
    }
    if (!session) {
        co_return;
    }
    const QString messageText = QString::fromStdString(text);
    try {
        auto dispatching = _inputQueue.dispatch(
            id,
            [messageText] {
                // The text is a parameter and not a capture because parameters are copied into the
                // coroutine's frame. A capture would live in the temporary lambda, which is gone
                // once this statement ends, while the coroutine may still be suspended.
                return spawn([](QString text) -> QCoro::Task<void> {
                    auto processing = InputService::shared().processDataChannelMessage(text);
                    co_await processing;
                }(messageText));
            },
            [messageText] { return WindowManagerService::shared().processDataChannelMessage(messageText); },
            [this, alive = std::weak_ptr<bool>(_lifetime), id, session] {
                // Queued work can come up after the manager is destroyed, so the weak pointer has
                // to be tested before anything is read through this.
                return !alive.expired() && !_isShutDown && _sessionOf(id) == session;
            });
        co_await dispatching;
    } catch (...) {
        log(QStringLiteral("[") + id + QStringLiteral("] GUI dispatch failed: ") +
            errorText(std::current_exception()));
    }
}

// True means consumed, not handled: a terminal_* message that comes before the bridge exists is
// logged and still kept from the other handlers. A missing or non-string type gives false.
bool RemoteSessionManager::_processTerminalControlMessage(const QString& id, const nlohmann::json& message) {
    if (!message.is_object() || !message.contains("type") || !message["type"].is_string()) {
        return false;
    }
    const std::string type = message["type"].get<std::string>();
    if (!type.starts_with("terminal_")) {
        return false;
    }
    if (const auto bridge = _terminalBridges.find(id); bridge != _terminalBridges.end()) {
        bridge->second->handleControl(message);
    } else {
        hlog(QStringLiteral("[") + id + QStringLiteral("] terminal_* before bridge ready: ") +
                 QString::fromStdString(type),
             QStringLiteral("TermBridge"));
    }
    return true;
}

// True again means consumed. A refresh_video or set_video_paused without a session, or with
// malformed data, ends here and does not reach the window manager or the input service.
QCoro::Task<bool> RemoteSessionManager::_processSessionControlMessage(QString id, nlohmann::json message,
                                                                      std::string text) {
    if (!message.is_object() || !message.contains("type")) {
        co_return false;
    }
    const auto& type = message["type"];
    // A type that is not a string compares unequal to both names, so it needs no check of its own
    // and gives false.
    const bool refresh = type == "refresh_video";
    if (!refresh && type != "set_video_paused") {
        co_return false;
    }
    const SessionPtr session = _sessionOf(id);
    if (!session) {
        co_return true;
    }
    if (refresh) {
        auto refreshing = _refreshVideo(id, session);
        co_await refreshing;
        co_return true;
    }
    const auto data = message.find("data");
    if (data == message.end() || !data->is_object() || !data->contains("paused") ||
        !(*data)["paused"].is_boolean()) {
        log(QStringLiteral("[") + id + QStringLiteral("] Malformed set_video_paused: ") +
            QString::fromStdString(text));
        co_return true;
    }
    auto pausing = _setVideoPaused(id, session, (*data)["paused"].get<bool>());
    co_await pausing;
    co_return true;
}

// A session without an entry counts as not paused, which is how a new session starts.
bool RemoteSessionManager::_isVideoPaused(const SessionPtr& session) const {
    const auto entry = _videoPaused.find(session.get());
    return entry != _videoPaused.end() && entry->second;
}

QCoro::Task<void> RemoteSessionManager::_refreshVideo(QString id, SessionPtr session) {
    // Asked again between the waits, because the phone can pause, leave or be replaced while the
    // capture request or the display wake is running. Capture is resumed first, then the display
    // is woken, and the picture is refreshed last.
    const auto wanted = [&] { return !_isShutDown && _sessionOf(id) == session && !_isVideoPaused(session); };
    if (_isVideoPaused(session)) {
        co_return; // a phone that does not want video gets no fresh picture
    }
    auto demand = _syncVideoCaptureDemand();
    co_await demand;
    if (!wanted()) {
        co_return;
    }
    auto waking = _wakeDisplayHook();
    co_await waking;
    if (!wanted()) {
        co_return;
    }
    auto refreshing = _refreshVideoCaptureHook();
    co_await refreshing;
}

QCoro::Task<void> RemoteSessionManager::_setVideoPaused(QString id, SessionPtr session, bool paused) {
    // Set before the sync, which computes the demand from this map. The demand request is queued
    // before the session is asked to pause but awaited after it, so a slow native request does not
    // hold back the session.
    _videoPaused[session.get()] = paused;
    auto demand = _syncVideoCaptureDemand();
    auto pausing = session->setVideoPaused(paused);
    co_await pausing;
    co_await demand;
    if (paused || _isShutDown || _sessionOf(id) != session) {
        co_return;
    }
    // A later message may have paused the video again during the waits, so the map decides here
    // and not the argument. A paused phone is no reason to wake the display.
    if (const auto entry = _videoPaused.find(session.get()); entry != _videoPaused.end() && !entry->second) {
        auto waking = _wakeDisplayHook();
        co_await waking;
    }
}

void RemoteSessionManager::_broadcastDataChannelMessage(const std::string& text) {
    for (const auto& session : std::as_const(_sessions)) {
        if (session->isDataChannelOpen()) {
            session->sendDataChannelMessage(text);
        }
    }
}

// The channels opening.

void RemoteSessionManager::onSessionDataChannelOpen(const QString& deviceId) {
    if (_isShutDown) {
        return;
    }
    log(QStringLiteral("[") + deviceId + QStringLiteral("] Data channel open"));
    // Set by the first channel to open and reset when the last session has ended, so the logged
    // duration spans overlapping sessions.
    if (!_streamingSince) {
        _streamingSince = _clock();
    }
    spawn(_checkAccessibilityPermissions());
    auto& windows = WindowManagerService::shared();
    // Sink and monitoring serve the sessions together: the first channel to open installs them,
    // and _cleanupSession removes them when no session is left.
    if (!windows.hasMessageSink()) {
        windows.setMessageSink([this](const nlohmann::ordered_json& message) {
            if (!_isShutDown) {
                _broadcastDataChannelMessage(message.dump());
            }
        });
        windows.startMonitoring();
    }
    if (!CursorService::shared().hasCursorChangeCallback()) {
        _startCursorMonitoring();
    }
    // Needed for later phones too: broadcasts made before this channel opened have skipped its
    // session.
    windows.broadcastWindowList();
}

void RemoteSessionManager::_startCursorMonitoring() {
    auto& cursor = CursorService::shared();
    cursor.setCursorChangeCallback([this](const ChannelValue& cursorData) {
        if (!_isShutDown) {
            _broadcastDataChannelMessage(protocol::WireMessageCodec::encode("cursor_image", cursorData));
        }
    });
    cursor.startMonitoring();
}

QCoro::Task<void> RemoteSessionManager::_checkAccessibilityPermissions() {
    auto& permissions = PermissionsService::shared();
    auto checking = permissions.checkAccessibility();
    if (!co_await checking) {
        auto requesting = permissions.requestAccessibility();
        co_await requesting;
    }
}

void RemoteSessionManager::onSessionTerminalChannelOpen(const QString& deviceId) {
    if (_isShutDown) {
        return;
    }
    log(QStringLiteral("[") + deviceId + QStringLiteral("] Terminal channel open"));
    const SessionPtr session = _sessionOf(deviceId);
    if (!session) {
        return;
    }
    // Weak because the bridge sits in the manager's map: a strong pointer in its callbacks would
    // keep the session alive for as long as the bridge exists. Output for a session that is gone
    // is dropped.
    const std::weak_ptr<ClientSession> weak = session;
    auto bridge = std::make_unique<TerminalBridge>(
        deviceId,
        [weak](const std::string& text) {
            if (const auto s = weak.lock()) {
                s->sendChunkedMessage(text);
            }
        },
        [weak](std::span<const std::uint8_t> bytes) {
            if (const auto s = weak.lock()) {
                s->sendTerminalBytes(bytes);
            }
        });
    // For a phone without a bridge, operator[] creates a null entry and there is nothing to
    // dispose. When the channel opens again, the new bridge is in place before the old one is
    // disposed.
    if (auto old = std::exchange(_terminalBridges[deviceId], std::move(bridge))) {
        old->dispose();
    }
    _terminalBridges[deviceId]->notifySessions();
}

void RemoteSessionManager::onSessionChunkedChannelOpen(const QString& deviceId) {
    if (_isShutDown) {
        return;
    }
    log(QStringLiteral("[") + deviceId + QStringLiteral("] Chunked data channel open"));
}

// Retiring and cleaning up.

void RemoteSessionManager::onDisconnectRequest(const QString& deviceId) {
    if (_isShutDown) {
        return;
    }
    log(QStringLiteral("Disconnect from: ") + deviceId);
    spawn(_retireDevice(deviceId));
}

QCoro::Task<void> RemoteSessionManager::_retireDevice(QString id) {
    _cancelSetupDeadline(id);
    // Removing the entry makes a setup in progress stop at its next check. The result also tells a
    // cancelled setup from a device that had neither a setup nor a session.
    const bool hadGeneration = _sessionGenerations.remove(id) > 0;
    if (hadGeneration) {
        _syncVideoCaptureDemand();
    }
    if (_sessions.contains(id)) {
        auto cleanup = _cleanupSession(id);
        co_await cleanup;
        notifyListeners();
        co_return;
    }
    if (!hadGeneration) {
        log(QStringLiteral("Ignoring disconnect from unknown device"));
        co_return;
    }
    log(QStringLiteral("Cancelled session setup for ") + id);
    // No session was stored, so no cleanup runs that would stop the capture which the cancelled
    // setup may already have started.
    auto stopping = _stopScreenCaptureIfUnused();
    co_await stopping;
}

QCoro::Task<void> RemoteSessionManager::_cleanupSession(QString id) {
    // Taken out before the first wait, so a second cleanup for the same phone gets null and
    // returns, and a new setup can store its session while this one is still closing.
    const SessionPtr session = _sessions.take(id);
    if (!session) {
        co_return;
    }
    _videoPaused.erase(session.get());
    _syncAutoLockPrevention();
    _syncVideoCaptureDemand();
    log(QStringLiteral("Cleaning up session for ") + id);
    if (auto bridge = _terminalBridges.extract(id)) {
        bridge.mapped()->dispose();
    }
    auto closing = _closeClientSession(session);
    co_await closing;
    // Evaluated after the close has finished: a session stored during that wait still needs the
    // window and cursor monitors, so they must keep running.
    if (_sessions.isEmpty()) {
        if (_streamingSince) {
            const auto streamed =
                std::chrono::duration_cast<std::chrono::milliseconds>(_clock() - *_streamingSince);
            log(QStringLiteral("All sessions ended after ") + _formatDuration(streamed));
            _streamingSince.reset();
        }
        auto& cursor = CursorService::shared();
        cursor.setCursorChangeCallback({});
        cursor.stopMonitoring();
        auto& windows = WindowManagerService::shared();
        windows.stopMonitoring();
        windows.setMessageSink({});
    }
    auto stopping = _stopScreenCaptureIfUnused();
    co_await stopping;
    _updateNativeState();
}

namespace {
// The session is passed by value, so the coroutine's frame keeps it alive until close() has
// finished, even when the maps no longer hold it.
QCoro::Task<void> closeSession(std::shared_ptr<ClientSession> session) {
    auto closing = session->close();
    co_await closing;
}
} // namespace

// Callers that meet on the same session share one close: while it runs, a second call gets the
// future of the first. This lets a cleanup, a failing setup and the shutdown call it without
// coordinating.
Future<void> RemoteSessionManager::_closeClientSession(SessionPtr session) {
    // The keys are plain addresses. A later session could be allocated at the same address and
    // would inherit a pause left behind here.
    _videoPaused.erase(session.get());
    if (const auto it = _closingSessions.find(session); it != _closingSessions.end()) {
        return it->second;
    }
    auto closing = spawn(closeSession(session));
    // Stored before the callback is attached; if the close were already complete and the callback
    // ran at once, it would find no entry to erase and this one would remain.
    _closingSessions.emplace(session, closing);
    closing.onComplete([this, alive = std::weak_ptr<bool>(_lifetime), session, closing] {
        if (alive.expired()) {
            return;
        }
        // The future is compared as well, so that the callback removes its own entry and not one
        // made by a later close.
        if (const auto it = _closingSessions.find(session);
            it != _closingSessions.end() && it->second == closing) {
            _closingSessions.erase(it);
        }
    });
    return closing;
}

// Shows the two largest units and drops the rest. 3,725,000 ms has h = 1 and m = 62, giving "1h
// 2m"; 125,000 ms has m = 2 and s = 125, giving "2m 5s"; 45,900 ms gives "45s".
QString RemoteSessionManager::_formatDuration(std::chrono::milliseconds duration) {
    using namespace std::chrono;
    const auto h = duration_cast<hours>(duration).count();
    const auto m = duration_cast<minutes>(duration).count();
    const auto s = duration_cast<seconds>(duration).count();
    if (h > 0) {
        return QStringLiteral("%1h %2m").arg(h).arg(m - 60 * h);
    }
    if (m == 0) {
        return QStringLiteral("%1s").arg(s);
    }
    return QStringLiteral("%1m %2s").arg(m).arg(s - 60 * m);
}

// Hours, minutes, seconds and six digits of microseconds: 90,500 ms is 90,500,000 microseconds, so
// totalSeconds is 90 and the text is "0:01:30.500000".
QString RemoteSessionManager::_formatTimeout(std::chrono::milliseconds duration) {
    using namespace std::chrono;
    const auto micros = duration_cast<microseconds>(duration).count();
    const auto totalSeconds = micros / 1'000'000;
    return QStringLiteral("%1:%2:%3.%4")
        .arg(totalSeconds / 3600)
        .arg(totalSeconds / 60 % 60, 2, 10, QLatin1Char('0'))
        .arg(totalSeconds % 60, 2, 10, QLatin1Char('0'))
        .arg(micros % 1'000'000, 6, 10, QLatin1Char('0'));
}

// Machine state that follows the sessions: the native capture pause, the
// prevention of automatic locking and the menu bar status. Each native request
// kind runs in its own chain, one request at a time; a request overtaken
// before its turn is skipped and a failed one is sent again at the next
// synchronisation.

int RemoteSessionManager::connectedClientCount() const {
    return static_cast<int>(
        std::count_if(_sessions.cbegin(), _sessions.cend(), [](const SessionPtr& session) {
            return session->connectionState() == rtc::PeerConnectionState::Connected;
        }));
}

// A setup is pending while a phone's generation has no stored session of the same number. With
// generation 8 and session 7 stored the answer is true; once session 8 is stored, its own pause
// flag decides about capture.
bool RemoteSessionManager::_isSetupPending() const {
    for (auto it = _sessionGenerations.cbegin(); it != _sessionGenerations.cend(); ++it) {
        const SessionPtr session = _sessionOf(it.key());
        if (!session || session->generation() != it.value()) {
            return true;
        }
    }
    return false;
}

// Capture pauses when no setup is pending and no session wants video. With two phones it keeps
// running until both have paused. Without sessions all_of is true, so an idle host pauses as well.
Future<void> RemoteSessionManager::_syncVideoCaptureDemand() {
    bool paused = true;
    if (!_isShutDown) {
        paused = !_isSetupPending() && std::all_of(_sessions.cbegin(), _sessions.cend(),
                                                   [this](const SessionPtr& s) { return _isVideoPaused(s); });
    }
    // This state was already requested and its request has not failed. The tail lets the caller
    // wait for a request that may still be in the chain.
    if (_capturePausedApplied == paused && !_captureRetry) {
        return _captureChain.tail();
    }
    // Records what was last asked for, not what is in effect, so that a waiting step can see that
    // it was overtaken. If true, false and true are queued before the first one runs, the false
    // step is skipped and both true steps are sent.
    _capturePausedApplied = paused;
    _captureRetry = false;
    return _captureChain.append(
        [this, alive = std::weak_ptr<bool>(_lifetime), paused]() -> QCoro::Task<void> {
            if (alive.expired() || _capturePausedApplied != paused) {
                co_return; // overtaken by a later request
            }
            bool applied = false;
            try {
                auto request = _setVideoCapturePausedHook(paused);
                applied = co_await request;
            } catch (...) {
                log(QStringLiteral("Capture demand update failed: ") + errorText(std::current_exception()));
            }
            // The result of an overtaken request says nothing about the current one, so it must
            // not change the retry flag. When the flag is set, the next sync sends even though the
            // wanted state is the same.
            if (!alive.expired() && _capturePausedApplied == paused) {
                _captureRetry = !applied;
            }
        });
}

QCoro::Task<void> RemoteSessionManager::_stopScreenCaptureIfUnused() {
    if (_isShutDown || !_sessions.isEmpty() || !_sessionGenerations.isEmpty()) {
        co_return; // setups in progress keep the capture alive
    }
    auto stopping = _screenCapture->stop();
    co_await stopping;
}

void RemoteSessionManager::_syncAutoLockPrevention() {
    // After a shutdown this is false whatever the setting says, so the sync made there releases
    // the lock prevention.
    const bool wanted = !_isShutDown && _preventAutoLockSetting->value() && isStreaming();
    if (wanted == _autoLockApplied && !_autoLockRetry) {
        return;
    }
    _autoLockApplied = wanted;
    _autoLockRetry = false;
    _autoLockChain.append([this, alive = std::weak_ptr<bool>(_lifetime), wanted]() -> QCoro::Task<void> {
        // Allowing locking always runs; a prevention overtaken before its turn does not.
        if (alive.expired() || (wanted && !_autoLockApplied)) {
            // If on and off are queued before either runs, the on step is skipped and the off step
            // is sent. If on follows again, the off step still goes out before it.
            co_return;
        }
        bool applied = false;
        try {
            auto request = _setPreventAutoLockHook(wanted);
            applied = co_await request;
            if (!applied) {
                log(wanted ? QStringLiteral("Failed to enable automatic lock prevention")
                           : QStringLiteral("Failed to disable automatic lock prevention"));
            }
        } catch (...) {
            log(QStringLiteral("Automatic lock prevention failed: ") + errorText(std::current_exception()));
        }
        if (!alive.expired() && _autoLockApplied == wanted) {
            _autoLockRetry = !applied;
        }
    });
}

void RemoteSessionManager::_updateNativeState() {
    if (_isShutDown) {
        return;
    }
    _syncAutoLockPrevention();
    const int connected = connectedClientCount();
    // Lists the paired phones, connected or not, while the status text counts connected sessions:
    // 0 gives "Waiting", 1 gives "Streaming" and 3 gives "Streaming (3)".
    QStringList names;
    for (const PairedClient& client : DeviceStorage::shared().getPairedClients()) {
        names.append(client.deviceName.value_or(QStringLiteral("iOS Device")));
    }
    const QString status = connected == 1  ? QStringLiteral("Streaming")
                           : connected > 1 ? QStringLiteral("Streaming (%1)").arg(connected)
                                           : QStringLiteral("Waiting");
    AppHostService::shared().updateState(connected,
                                         _signaling->state() == SignalingConnectionState::connected,
                                         connected > 0, static_cast<int>(names.size()), names, status);
}

Future<void> RemoteSessionManager::shutdown() {
    // Later calls get the future of the first, so the teardown runs once and several callers can
    // wait for it.
    if (_shutdownFuture) {
        return *_shutdownFuture;
    }
    // Set before the syncs below, which read it: they then ask for locking to be allowed and
    // capture to be paused. _performShutdown waits for both chains.
    _isShutDown = true;
    if (_removePreventAutoLockListener) {
        _removePreventAutoLockListener();
        _removePreventAutoLockListener = nullptr;
    }
    _syncAutoLockPrevention();
    // Makes the setups that are still waiting outdated, and dropping the timers keeps their
    // deadlines from firing.
    _sessionGenerations.clear();
    _setupTimers.clear();
    _syncVideoCaptureDemand();
    _signaling->delegate = nullptr;
    _networkMonitor.onNetworkAvailable = nullptr;
    _networkMonitor.onNetworkUnavailable = nullptr;
    CursorService::shared().setCursorChangeCallback({});
    WindowManagerService::shared().setMessageSink({});
    _shutdownFuture = spawn(_performShutdown());
    return *_shutdownFuture;
}

void RemoteSessionManager::dispose() {
    // Starts the shutdown without waiting for it; a caller that needs the end has to await
    // shutdown() itself.
    shutdown();
    removeAllListeners();
}

// Takes a step that is already running and turns its failure into a log line, so that the steps
// after it still get their turn.
QCoro::Task<void> RemoteSessionManager::_runShutdownStep(QString name, Future<void> step) {
    try {
        co_await step;
    } catch (const std::exception& e) {
        log(QStringLiteral("Failed to stop ") + name + QStringLiteral(": ") + QString::fromUtf8(e.what()));
    }
}

QCoro::Task<void> RemoteSessionManager::_performShutdown() {
    // Stored as functions so that a step starts when the one before it has finished. The two
    // chains come first, which completes the native requests queued by shutdown().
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

    std::vector<SessionPtr> sessions;
    // Collects a session once even if it were stored under two ids.
    for (const auto& session : std::as_const(_sessions)) {
        if (std::find(sessions.begin(), sessions.end(), session) == sessions.end()) {
            sessions.push_back(session);
        }
    }
    // Emptied before the closes are awaited, so that coroutines resuming meanwhile find no session
    // by id.
    _sessions.clear();
    _videoPaused.clear();
    for (auto& [id, bridge] : std::exchange(_terminalBridges, {})) {
        bridge->dispose();
    }
    std::vector<Future<void>> closes;
    // Closes begun earlier by a cleanup or a failed setup are awaited too. They are collected
    // before the loop below, because _closeClientSession adds entries to this map and those
    // futures would otherwise be listed twice.
    for (const auto& [session, closing] : _closingSessions) {
        closes.push_back(closing);
    }
    for (const auto& session : sessions) {
        closes.push_back(_closeClientSession(session));
    }
    // Each close through its own step, all at once: every close runs even if another fails.
    std::vector<Future<void>> guarded;
    for (const auto& closing : closes) {
        guarded.push_back(spawn(_runShutdownStep(QStringLiteral("client session"), closing)));
    }
    for (const auto& step : guarded) {
        co_await step;
    }

    // Comes after the session closes, since the sessions were initialized with the tracks of the
    // shared screen capture.
    const std::pair<QString, std::function<Future<void>()>> monitors[] = {
        {QStringLiteral("cursor monitor"), [] { return CursorService::shared().stopMonitoring(); }},
        {QStringLiteral("window monitor"),
         [] {
             // Nothing to wait for here, so a completed future fits the call to the common step
             // type.
             WindowManagerService::shared().stopMonitoring();
             return Future<void>::completed();
         }},
        {QStringLiteral("screen capture"), [this] { return _screenCapture->shutdown(); }},
    };
    for (const auto& [name, start] : monitors) {
        auto step = _runShutdownStep(name, start());
        co_await step;
    }
    _streamingSince.reset();
}

} // namespace zib
