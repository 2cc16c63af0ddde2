/*
 * Keeps a web socket to the relay server and carries signaling messages over it. connect() opens a
 * socket, publishes it as _channel and registers this host; a failure or a lost connection leads
 * to _scheduleReconnect, whose timer calls connect() again. Incoming frames go through
 * _handleMessage, and envelopes reach the delegate through _dispatch only after authentication.
 * Outgoing messages are signed in _sendToServer. _state and _connectGeneration are shared by these
 * paths, so that a connect() suspended in a wait can tell that it has been overtaken.
 */
#include "app/signaling/signaling_service.h"

#include "app/core/host_environment.h"
#include "app/core/log_service.h"
#include "app/core/message_fields.h"
#include "app/identity/crypto_service.h"
#include "app/identity/device_storage.h"
#include "app/signaling/signaling_envelope_authenticator.h"
#include "protocol/bounded_json.h"
#include "protocol/envelope.h"
#include "protocol/relay_proof.h"
#include "protocol/sodium_init.h"

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTimer>
#include <QCoro/QCoroWebSocket>
#include <QStringDecoder>
#include <sodium.h>
#include <utility>

namespace zib {

using namespace std::chrono_literals;
using State = SignalingConnectionState;

namespace {
const QString kSource = QStringLiteral("Signaling");
constexpr std::chrono::milliseconds kBaseDelay = 1s;
constexpr std::chrono::milliseconds kMaxDelay = 30s;
constexpr int kMaxJitterMs = 499;
constexpr std::chrono::milliseconds kCloseWait = 2s;
constexpr qsizetype kMaxChallengeMessageChars = 256;

void log(const QString& message) {
    hlog(message, kSource);
}

QString jsonText(const nlohmann::json& value) {
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

// The deleter first cuts all signal connections, so that abort() cannot call back into the
// service. Deletion is deferred because the last reference may be dropped inside one of the
// socket's own signals.
std::shared_ptr<QWebSocket> newSocket() {
    return std::shared_ptr<QWebSocket>(new QWebSocket(), [](QWebSocket* socket) {
        socket->disconnect();
        socket->abort();
        socket->deleteLater();
    });
}
} // namespace

// A live connection: the socket and the listeners on it.
struct SignalingService::Connection {
    std::shared_ptr<QWebSocket> socket;
    QList<QMetaObject::Connection> subscription;
};

SignalingService::SignalingService(Timing timing, JitterSource jitter)
    : _timing(timing)
    , _jitter(std::move(jitter)) {
    // randombytes_uniform excludes its upper bound, so the added 1 makes the range 0 to 499 ms.
    // Libsodium must be initialized before it is used.
    if (!_jitter) {
        _jitter = [] {
            protocol::ensureSodiumInitialized();
            return static_cast<int>(randombytes_uniform(kMaxJitterMs + 1));
        };
    }
    _reconnectTimer.setSingleShot(true);
    QObject::connect(&_reconnectTimer, &QTimer::timeout, this, [this] { spawn(connect()); });
}

SignalingService::~SignalingService() = default;

QString SignalingService::webSocketUrl(const QString& serverUrl) {
    QString url = serverUrl;
    if (const auto at = url.indexOf(QLatin1String("https://")); at >= 0) {
        url.replace(at, 8, QStringLiteral("wss://"));
    }
    if (const auto at = url.indexOf(QLatin1String("http://")); at >= 0) {
        url.replace(at, 7, QStringLiteral("ws://"));
    }
    return url + QStringLiteral("/v0/ws");
}

std::optional<std::chrono::milliseconds> SignalingService::pendingReconnectDelay() const {
    return _scheduledDelay;
}

// The state is stored before the delegate is told, so a delegate that reads it back sees the new
// value. The call is synchronous: the delegate runs in the middle of the method that changed the
// state.
void SignalingService::_setConnectionState(SignalingConnectionState state) {
    _state = state;
    if (delegate != nullptr) {
        delegate->onSignalingStateChanged();
    }
}

void SignalingService::cancelReconnectTimer() {
    _reconnectTimer.stop();
}

QCoro::Task<void> SignalingService::connect() {
    // Nothing suspends between this test and the change to connecting, so a second call made
    // during an attempt ends here and does not open another socket.
    if (_state == State::connecting || _state == State::connected) {
        log(QStringLiteral("Already connecting/connected, skipping"));
        co_return;
    }
    const QString url = webSocketUrl(DeviceStorage::shared().getServerUrl());
    cancelReconnectTimer();
    const quint64 generation = ++_connectGeneration;
    _setConnectionState(State::connecting);
    log(QStringLiteral("Connecting to: ") + url);

    // To be asked after every wait, because other calls can run meanwhile. The generation catches
    // a disconnect() or a newer attempt, even if that one is connecting too; the state test
    // catches a change that left the generation alone.
    const auto stale = [this, generation] {
        return generation != _connectGeneration || _state != State::connecting;
    };
    std::shared_ptr<QWebSocket> socket;
    try {
        const QUrl parsed(url, QUrl::StrictMode);
        if (!parsed.isValid() ||
            (parsed.scheme() != QLatin1String("ws") && parsed.scheme() != QLatin1String("wss"))) {
            // Thrown inside the try block, so a bad URL is logged and retried like a failed
            // connection.
            throw std::runtime_error(("Invalid server URL: " + url).toStdString());
        }
        socket = newSocket();
        // Attached before opening, because the relay may send its challenge as soon as the socket
        // is up, while this coroutine has not yet resumed to call _listen.
        const auto earlyChallenge = _catchRelayChallenge(*socket);
        const auto timeout =
            std::chrono::duration_cast<std::chrono::milliseconds>(_timing.connectTimeout * _timing.scale);
        auto opening = qCoro(socket.get()).open(parsed, timeout);
        const bool opened = co_await opening;
        if (stale()) {
            socket.reset(); // closes without waiting
            co_return;
        }
        if (!opened) {
            // A failed open that left the error at UnknownSocketError is reported as a timeout;
            // any other error is reported with the socket's own text.
            const bool timedOut = socket->error() == QAbstractSocket::UnknownSocketError;
            throw std::runtime_error(timedOut ? "Connection timed out" : socket->errorString().toStdString());
        }
        // A previous channel is closed before the new one is published. The wait can last up to
        // kCloseWait, hence the second stale check behind it, which closes the new socket if the
        // attempt has been overtaken.
        auto cleaning = _cleanupSocket();
        co_await cleaning;
        if (stale()) {
            socket->close();
            auto closed = qCoro(socket.get(), &QWebSocket::disconnected, kCloseWait);
            co_await closed;
            co_return;
        }
        // From here to the end of the block nothing suspends. The regular listeners are attached
        // before the early handler is removed, so there is no gap in which a text message would go
        // unheard.
        _channel = std::make_unique<Connection>(Connection{socket, {}});
        _listen(*_channel);
        QObject::disconnect(earlyChallenge);
        _setConnectionState(State::connected);
        log(_reconnectAttempts == 0
                ? QStringLiteral("Connected successfully")
                : QStringLiteral("Connected after %1 reconnect attempt(s)").arg(_reconnectAttempts));
        _reconnectAttempts = 0;
        _sendRegisterMessage();
        // A challenge caught during opening is answered after the plain registration, with a
        // second register message that carries the proof. The exchange empties the field, so the
        // challenge is used once.
        if (auto challenge = std::exchange(_relayChallenge, std::nullopt)) {
            _proveIdentity(*challenge);
        }
    } catch (const std::exception& e) {
        log(QStringLiteral("Connection failed: ") + QString::fromUtf8(e.what()));
        // Drops a socket that never became the channel. One already published stays in _channel,
        // and the next attempt closes it through _cleanupSocket.
        if (socket && !(_channel && _channel->socket == socket)) {
            socket.reset();
        }
        // An overtaken attempt must not touch the state or start a timer: after disconnect() that
        // would bring the connection back against the caller's wish.
        if (generation != _connectGeneration) {
            co_return;
        }
        _setConnectionState(State::disconnected);
        _scheduleReconnect();
    }
}

QMetaObject::Connection SignalingService::_catchRelayChallenge(QWebSocket& socket) {
    // Forgets a challenge left from an earlier socket, so that it is not answered on this one.
    _relayChallenge.reset();
    return QObject::connect(&socket, &QWebSocket::textMessageReceived, this, [this](const QString& text) {
        // A challenge message is short; nothing longer is parsed here.
        if (text.size() <= kMaxChallengeMessageChars) {
            // The last argument turns parse exceptions off: malformed text gives a discarded value
            // instead of throwing out of a signal handler.
            _relayChallenge =
                protocol::relayChallengeOf(nlohmann::json::parse(text.toStdString(), nullptr, false));
        }
    });
}

void SignalingService::_listen(Connection& connection) {
    QWebSocket* socket = connection.socket.get();
    // The handles are kept so that _cleanupSocket can detach exactly these listeners. An error and
    // the close that follows may both report the same loss; _handleDisconnect acts on the first
    // only.
    connection.subscription = {
        QObject::connect(socket, &QWebSocket::textMessageReceived, this,
                         [this](const QString& text) { _handleMessage(text.toUtf8(), false); }),
        QObject::connect(socket, &QWebSocket::binaryMessageReceived, this,
                         [this](const QByteArray& bytes) { _handleMessage(bytes, true); }),
        QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
                         [this, socket](QAbstractSocket::SocketError) {
                             log(QStringLiteral("WebSocket error: ") + socket->errorString());
                             _handleDisconnect();
                         }),
        QObject::connect(socket, &QWebSocket::disconnected, this,
                         [this] {
                             log(QStringLiteral("WebSocket closed"));
                             _handleDisconnect();
                         }),
    };
}

void SignalingService::_scheduleReconnect() {
    cancelReconnectTimer();
    auto base = kBaseDelay;
    // Doubles the base once per earlier attempt: 0 attempts give 1 s, 1 gives 2 s, 4 give 16 s,
    // and 5 give 32 s, cut to 30 s below. Stopping at kMaxDelay also keeps a large attempt count
    // from overflowing the value.
    for (int i = 0; i < _reconnectAttempts && base < kMaxDelay; ++i) {
        base *= 2;
    }
    base = std::min(base, kMaxDelay);
    // Jitter is added after the cap, so with the default source the longest delay is 30.499 s.
    const auto delay = base + std::chrono::milliseconds(_jitter());
    // The recorded and logged delay is the unscaled one; _timing.scale is applied only when the
    // timer starts.
    _scheduledDelay = delay;
    ++_reconnectAttempts;
    _setConnectionState(State::waitingToReconnect);
    log(QStringLiteral("Scheduling reconnect in %1s (attempt %2)")
            .arg(std::chrono::duration_cast<std::chrono::seconds>(delay).count())
            .arg(_reconnectAttempts));
    _reconnectTimer.start(std::chrono::duration_cast<std::chrono::milliseconds>(delay * _timing.scale));
}

void SignalingService::_handleDisconnect() {
    // In the other states the loss has been dealt with or the connection was ended on purpose, and
    // a second pass would count an extra attempt and restart the timer.
    if (_state != State::connecting && _state != State::connected) {
        return;
    }
    // The close is not awaited. _channel is already empty when the call returns, so the new state
    // can be announced at once.
    _cleanupSocket();
    _setConnectionState(State::disconnected);
    _scheduleReconnect();
}

Future<void> SignalingService::_cleanupSocket() {
    // Taking the channel out first means that sends made while the socket is closing find none and
    // are dropped.
    auto connection = std::move(_channel);
    if (!connection) {
        return Future<void>::completed();
    }
    // Detached before closing, so that a deliberate close is not taken for a lost connection and
    // does not schedule a reconnect.
    for (const auto& listener : connection->subscription) {
        QObject::disconnect(listener);
    }
    // The socket is a parameter, not a capture: the coroutine keeps its own copy of parameters,
    // while captures would vanish with the temporary lambda at the first suspension.
    return spawn([](std::shared_ptr<QWebSocket> socket) -> QCoro::Task<void> {
        // An unconnected socket will not emit disconnected, so waiting for it would use up the
        // whole of kCloseWait.
        if (socket->state() == QAbstractSocket::UnconnectedState) {
            co_return;
        }
        socket->close();
        auto closed = qCoro(socket.get(), &QWebSocket::disconnected, kCloseWait);
        co_await closed;
    }(connection->socket));
}

QCoro::Task<void> SignalingService::disconnect() {
    log(QStringLiteral("Disconnecting"));
    // Makes a connect() that is still waiting stale, so it drops its socket when it resumes. State
    // and attempt count are reset before the wait below, so a new connect() is accepted while the
    // old socket is still closing.
    ++_connectGeneration;
    cancelReconnectTimer();
    auto cleaning = _cleanupSocket();
    _setConnectionState(State::disconnected);
    _reconnectAttempts = 0;
    co_await cleaning;
}

void SignalingService::reconnectImmediately() {
    if (_state != State::disconnected && _state != State::waitingToReconnect) {
        log(QStringLiteral("Already connecting/connected, skipping immediate reconnect"));
        return;
    }
    log(QStringLiteral("Network available - triggering immediate reconnect"));
    cancelReconnectTimer();
    // Starts the backoff afresh: if this attempt fails, the next delay is again based on 1 s.
    _reconnectAttempts = 0;
    spawn(connect());
}

void SignalingService::_sendRegisterMessage(const std::optional<std::string>& proof) {
    if (!_channel) {
        return;
    }
    const auto message =
        protocol::buildRegisterMessage(DeviceStorage::shared().getOrCreateDeviceId().toStdString(), "host",
                                       CryptoService::shared().getPublicKeyBase64().toStdString(), proof);
    _channel->socket->sendTextMessage(QString::fromStdString(message.dump()));
}

void SignalingService::_proveIdentity(const std::string& challenge) {
    const auto deviceId = DeviceStorage::shared().getOrCreateDeviceId().toStdString();
    // The signed text covers both the challenge and this device's id. If signing gives nothing, no
    // second register message goes out and the connection is left as it is.
    const auto proof = CryptoService::shared().signText(protocol::relayProofText(challenge, deviceId));
    if (proof) {
        _sendRegisterMessage(proof->toStdString());
    }
}

void SignalingService::_handleMessage(const QByteArray& bytes, bool binary) {
    if (binary) {
        // Used only to test for valid UTF-8; the parser below gets the original bytes. decode() is
        // lazy, so the conversion to QString is what runs it, and Stateless makes a sequence cut
        // off at the end count as an error. Text frames need no such test, being encoded afresh
        // from a QString.
        QStringDecoder strict(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        (void)QString(strict.decode(bytes));
        if (strict.hasError()) {
            return;
        }
    }
    const auto message =
        protocol::parseBoundedJsonOrDiscarded(std::string_view(bytes.constData(), bytes.size()));
    if (!message.is_object()) {
        log(QStringLiteral("Invalid JSON message"));
        return;
    }
    try {
        if (protocol::isSignalingEnvelope(message)) {
            _handleEnvelopeMessage(message);
        } else {
            _handleSimpleMessage(message);
        }
    } catch (const std::exception& e) {
        // A failing paired-device lookup (a damaged store) drops the message;
        // the connection stays up.
        log(QStringLiteral("Failed to handle message: ") + QString::fromUtf8(e.what()));
    }
}

void SignalingService::_handleSimpleMessage(const nlohmann::json& message) {
    // Fields are read in place: the relay decides how large they are.
    const ChannelValue* typeField = messageField(message, "type");
    const QString type = typeField ? jsonText(*typeField) : QString();
    if (type == QLatin1String("error")) {
        const ChannelValue* data = messageField(message, "data");
        // A missing field and one that is not a string both give the fallback, so an incomplete
        // error message is still logged.
        const auto field = [data](const char* key, const char* fallback) {
            const ChannelValue* value = data ? messageField(*data, key) : nullptr;
            return value && value->is_string() ? jsonText(*value) : QString::fromLatin1(fallback);
        };
        log(QStringLiteral("Server error: ") + field("code", "UNKNOWN") + QStringLiteral(" - ") +
            field("message", "Unknown error"));
    } else if (const auto challenge = protocol::relayChallengeOf(message)) {
        // Answers challenges that arrive once the regular listeners are attached; earlier ones are
        // held by _catchRelayChallenge.
        _proveIdentity(*challenge);
    } else if (type != QLatin1String("register_ack")) {
        log(QStringLiteral("Unknown simple message type: ") + type);
    }
}

void SignalingService::_handleEnvelopeMessage(const nlohmann::json& envelope) {
    auto& storage = DeviceStorage::shared();
    // A rejected envelope ends here, its reason going to the log. _dispatch gets the value
    // returned by the check, not the raw envelope.
    const auto accepted = authenticateSignalingEnvelope(
        envelope, [&storage](const QString& deviceId) { return storage.getPairedClient(deviceId); },
        storage.getOrCreateDeviceId(), [](const std::string& reason) { log(QString::fromStdString(reason)); },
        [](const std::string& payload, const std::string& signature, const std::string& publicKey) {
            // All three arguments are strings, so a swapped pair would still compile: the order is
            // payload, signature, key.
            return CryptoService::shared().verifyPayload(QString::fromStdString(payload),
                                                         QString::fromStdString(signature),
                                                         QString::fromStdString(publicKey));
        });
    if (accepted) {
        _dispatch(*accepted);
    }
}

void SignalingService::_dispatch(const nlohmann::json& message) {
    // The message is const, so operator[] cannot add a missing key: type, from and data must be
    // present on entry.
    const QString type = jsonText(message["type"]);
    const QString from = jsonText(message["from"]);
    const nlohmann::json& data = message["data"];
    // None when the key is absent or not a string. An answer without sdp or a candidate without
    // its text is therefore dropped, while a missing sdpMid is passed on as none.
    const auto text = [&data](const char* key) -> std::optional<QString> {
        const auto it = data.find(key);
        return it != data.end() && it->is_string()
                   ? std::optional(QString::fromStdString(it->get<std::string>()))
                   : std::nullopt;
    };
    const auto call = [this](auto&& operation) {
        if (delegate != nullptr) {
            operation(*delegate);
        }
    };
    if (type == QLatin1String("connect")) {
        call([&](SignalingDelegate& d) { d.onConnectRequest(from, data); });
    } else if (type == QLatin1String("ping")) {
        call([&](SignalingDelegate& d) { d.onPingRequest(from); });
    } else if (type == QLatin1String("disconnect")) {
        call([&](SignalingDelegate& d) { d.onDisconnectRequest(from); });
    } else if (type == QLatin1String("webrtc_answer")) {
        if (const auto sdp = text("sdp")) {
            call([&](SignalingDelegate& d) { d.onWebRTCAnswer(*sdp, from); });
        }
    } else if (type == QLatin1String("webrtc_ice_candidate")) {
        if (const auto candidate = text("candidate")) {
            const auto index = data.find("sdpMLineIndex");
            // A missing or non-integer index falls back to 0, the first media line.
            const int sdpMLineIndex =
                index != data.end() && index->is_number_integer() ? index->get<int>() : 0;
            call([&](SignalingDelegate& d) {
                d.onICECandidate(*candidate, text("sdpMid"), sdpMLineIndex, from);
            });
        }
    } else if (type == QLatin1String("webrtc_request_renegotiation")) {
        call([&](SignalingDelegate& d) { d.onRenegotiationRequest(from); });
    } else {
        log(QStringLiteral("Unknown envelope message type: ") + type);
    }
}

void SignalingService::_sendToServer(nlohmann::json data, const QString& deviceId, const QString& type) {
    auto& storage = DeviceStorage::shared();
    auto& crypto = CryptoService::shared();
    const auto message =
        protocol::buildSignalingMessage(type.toStdString(), storage.getOrCreateDeviceId().toStdString(),
                                        deviceId.toStdString(), std::move(data));
    // The envelope below carries the payload text returned by the signing call. Serializing the
    // message a second time could give different bytes, which the signature would not match.
    const auto signedPayload = crypto.signPayload(message);
    if (!signedPayload) {
        log(QStringLiteral("Failed to sign message"));
        return;
    }
    // Messages are not queued: without a channel this one is lost, and the caller is not told.
    if (!_channel) {
        return;
    }
    const auto envelope = protocol::buildSignalingEnvelope(
        {signedPayload->payload.toStdString(), signedPayload->sig.toStdString()},
        crypto.getPublicKeyBase64().toStdString());
    _channel->socket->sendTextMessage(QString::fromStdString(envelope.dump()));
}

QCoro::Task<void> SignalingService::sendWebRTCOffer(QString sdp, nlohmann::json iceServers,
                                                    QString deviceId) {
    _sendToServer({{"sdp", sdp.toStdString()}, {"iceServers", std::move(iceServers)}}, deviceId,
                  QStringLiteral("webrtc_offer"));
    co_return;
}

QCoro::Task<void> SignalingService::sendICECandidate(QString candidate, std::optional<QString> sdpMid,
                                                     int sdpMLineIndex, QString deviceId) {
    // An absent sdpMid is sent as an explicit null, so the key is present in every candidate
    // message.
    _sendToServer({{"candidate", candidate.toStdString()},
                   {"sdpMid", sdpMid ? nlohmann::json(sdpMid->toStdString()) : nlohmann::json(nullptr)},
                   {"sdpMLineIndex", sdpMLineIndex}},
                  deviceId, QStringLiteral("webrtc_ice_candidate"));
    co_return;
}

QCoro::Task<void> SignalingService::sendConnectAck(QString deviceId, bool display) {
    _sendToServer({{"hostname", hostDisplayName().toStdString()}, {"display", display}}, deviceId,
                  QStringLiteral("connect_ack"));
    co_return;
}

QCoro::Task<void> SignalingService::sendPong(QString deviceId) {
    // An explicit empty object, since a default-constructed json value would be sent as null.
    _sendToServer(nlohmann::json::object(), deviceId, QStringLiteral("pong"));
    co_return;
}

} // namespace zib
