#pragma once

#include "async/future.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QWebSocket>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace zib {

enum class SignalingConnectionState { disconnected, connecting, connected, waitingToReconnect };

// What the signaling client reports to its owner (the session manager).
class SignalingDelegate {
public:
    virtual ~SignalingDelegate() = default;
    virtual void onSignalingStateChanged() = 0;
    virtual void onConnectRequest(const QString& deviceId, const nlohmann::json& data) = 0;
    virtual void onPingRequest(const QString& deviceId) = 0;
    virtual void onDisconnectRequest(const QString& deviceId) = 0;
    virtual void onWebRTCAnswer(const QString& sdp, const QString& deviceId) = 0;
    virtual void onICECandidate(const QString& candidate, const std::optional<QString>& sdpMid,
                                int sdpMLineIndex, const QString& deviceId) = 0;
    virtual void onRenegotiationRequest(const QString& deviceId) = 0;
};

// Timer lengths of the signaling client; tests scale them down. Log lines
// always name the unscaled delays.
struct SignalingTiming {
    std::chrono::milliseconds connectTimeout{8000};
    double scale = 1.0;
};

// Keeps the host registered with the signaling server over one WebSocket,
// reconnects with exponential backoff, authenticates the envelopes paired
// phones send and hands each accepted message to the delegate; signs and sends
// the host's own messages to a phone. Main thread only.
class SignalingService : public QObject {
    Q_OBJECT
public:
    using Timing = SignalingTiming;
    // A whole number of milliseconds from 0 to 499 (a CSPRNG by default).
    using JitterSource = std::function<int()>;

    explicit SignalingService(Timing timing = {}, JitterSource jitter = {});
    ~SignalingService() override;

    SignalingDelegate* delegate = nullptr;

    SignalingConnectionState state() const { return _state; }
    int reconnectAttempts() const { return _reconnectAttempts; }
    // The delay of the pending reconnect (unscaled, jitter included), if any;
    // already set when the state change to waitingToReconnect is reported.
    std::optional<std::chrono::milliseconds> pendingReconnectDelay() const;

    QCoro::Task<void> connect();
    // Virtual so that a test can make taking the host off the network fail.
    virtual QCoro::Task<void> disconnect();
    void reconnectImmediately();

    QCoro::Task<void> sendWebRTCOffer(QString sdp, nlohmann::json iceServers, QString deviceId);
    QCoro::Task<void> sendICECandidate(QString candidate, std::optional<QString> sdpMid, int sdpMLineIndex,
                                       QString deviceId);
    // "display" tells the phone whether this host shows its desktop; phones
    // that do not know the key ignore it.
    QCoro::Task<void> sendConnectAck(QString deviceId, bool display);
    QCoro::Task<void> sendPong(QString deviceId);

    // The WebSocket URL for a server base URL: the first "https://" becomes
    // "wss://", then the first "http://" becomes "ws://", then "/v0/ws" is appended.
    static QString webSocketUrl(const QString& serverUrl);

private:
    struct Connection;

    void _setConnectionState(SignalingConnectionState state);
    void _scheduleReconnect();
    void _handleDisconnect();
    Future<void> _cleanupSocket();
    // The relay sends its challenge as soon as the WebSocket opens, possibly
    // before the connection's listeners are in place: keeps it until the
    // host has registered.
    QMetaObject::Connection _catchRelayChallenge(QWebSocket& socket);
    void _listen(Connection& connection);
    // With a proof: the answer to the relay's challenge, which proves that
    // this host holds the identity key it registers.
    void _sendRegisterMessage(const std::optional<std::string>& proof = std::nullopt);
    void _proveIdentity(const std::string& challenge);
    void _handleMessage(const QByteArray& message, bool binary);
    void _handleSimpleMessage(const nlohmann::json& message);
    void _handleEnvelopeMessage(const nlohmann::json& envelope);
    void _dispatch(const nlohmann::json& message);
    void _sendToServer(nlohmann::json data, const QString& deviceId, const QString& type);
    void cancelReconnectTimer();

    Timing _timing;
    JitterSource _jitter;
    std::unique_ptr<Connection> _channel; // the live connection and its listeners
    SignalingConnectionState _state = SignalingConnectionState::disconnected;
    int _reconnectAttempts = 0;
    QTimer _reconnectTimer;
    std::optional<std::chrono::milliseconds> _scheduledDelay; // of the pending reconnect
    quint64 _connectGeneration = 0;
    Future<void> _pendingConnect = Future<void>::completed();
    std::optional<std::string> _relayChallenge; // caught before the listeners were in place
};

} // namespace zib
