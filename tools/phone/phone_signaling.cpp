/*
 * Keeps the phone's WebSocket link to the signaling server, from registration to signed messages
 * in both directions. Opening connects the socket, sends a registration without proof and polls a
 * flag that receive sets when the acknowledgement arrives. Incoming text goes through receive,
 * which answers the relay's challenge and notes the acknowledgement itself, and passes the rest to
 * the message handler only after authenticating it as the paired host's.
 */
#include "tools/phone/phone_signaling.h"

#include "protocol/envelope.h"
#include "protocol/relay_proof.h"
#include "tools/phone/phone_output.h"
#include "tools/phone/phone_wait.h"

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroWebSocket>
#include <cstdio>

namespace zibphone {

using namespace zib::protocol;

namespace {
// Rewrites only the scheme, so https becomes wss and http becomes ws. The path is appended as it
// stands, so serverUrl should come without a trailing slash.
QString webSocketUrl(QString serverUrl) {
    serverUrl.replace(QStringLiteral("https://"), QStringLiteral("wss://"));
    serverUrl.replace(QStringLiteral("http://"), QStringLiteral("ws://"));
    return serverUrl + QStringLiteral("/v0/ws");
}
} // namespace

PhoneSignaling::PhoneSignaling(PhoneIdentity me, PairedHost host)
    : _me(std::move(me))
    , _host(std::move(host)) {
    // Connected before the socket opens, so that a challenge sent right after the connection is
    // not missed.
    QObject::connect(&_socket, &QWebSocket::textMessageReceived,
                     [this](const QString& text) { receive(text); });
}

QCoro::Task<std::unique_ptr<PhoneSignaling>>
PhoneSignaling::openToPairedHost(PhoneState& state, QString serverUrl, std::chrono::milliseconds timeout) {
    const auto host = state.host();
    if (!host) {
        fail(QStringLiteral("not paired: run zib-phone pair CODE first"));
        co_return std::unique_ptr<PhoneSignaling>{};
    }
    auto signaling = std::make_unique<PhoneSignaling>(state.identity({}), *host);
    auto opening = signaling->open(serverUrl, timeout);
    if (!co_await opening) {
        fail(QStringLiteral("cannot reach the signaling server: ") + signaling->errorString());
        co_return std::unique_ptr<PhoneSignaling>{};
    }
    co_return signaling;
}

QCoro::Task<bool> PhoneSignaling::open(const QString& serverUrl, std::chrono::milliseconds timeout) {
    // The timeout applies to each of the two steps, so opening can take up to about twice as long:
    // with 5 s, up to 5 for the connection and 5 more for the acknowledgement.
    auto opening = qCoro(_socket).open(QUrl(webSocketUrl(serverUrl)), timeout);
    if (!co_await opening) {
        co_return false;
    }
    sendRegistration();
    auto acknowledged = waitFor([this] { return _registered; }, timeout);
    co_return co_await acknowledged;
}

void PhoneSignaling::sendRegistration(const std::optional<std::string>& proof) {
    const auto registration =
        buildRegisterMessage(_me.deviceId.toStdString(), "phone", _me.publicKeyBase64().toStdString(), proof);
    _socket.sendTextMessage(QString::fromStdString(registration.dump()));
}

QString PhoneSignaling::errorString() const {
    return _socket.errorString();
}

void PhoneSignaling::setOnMessage(MessageHandler handler) {
    _onMessage = std::move(handler);
}

void PhoneSignaling::send(const std::string& type, const nlohmann::json& data) {
    // Both device ids go into the message before it is signed, so the signature covers sender and
    // recipient as well as the data.
    const auto message =
        buildSignalingMessage(type, _me.deviceId.toStdString(), _host.deviceId.toStdString(), data);
    const auto envelope =
        buildSignalingEnvelope(signPayload(_me.keys, message), _me.publicKeyBase64().toStdString());
    _socket.sendTextMessage(QString::fromStdString(envelope.dump()));
}

QCoro::Task<> PhoneSignaling::closed() {
    // A socket that is already unconnected will not emit disconnected again, so waiting for the
    // signal then would never end.
    if (_socket.state() != QAbstractSocket::UnconnectedState) {
        auto disconnected = qCoro(&_socket, &QWebSocket::disconnected);
        co_await disconnected;
    }
}

void PhoneSignaling::close() {
    _socket.close();
}

void PhoneSignaling::receive(const QString& text) {
    // Parsing without exceptions turns malformed text into a discarded value, which is no object
    // and so is no acknowledgement either.
    const auto message = nlohmann::json::parse(text.toStdString(), nullptr, false);
    if (const auto challenge = relayChallengeOf(message)) {
        const auto signature = signDetached(_me.keys, relayProofText(*challenge, _me.deviceId.toStdString()));
        sendRegistration(base64Encode(signature.data(), signature.size()));
        return;
    }
    // The json default lets "type" hold any kind of value: a number compares unequal, where a
    // string default would make value() throw.
    if (message.is_object() && message.value("type", nlohmann::json()) == "register_ack") {
        _registered = true;
        return;
    }
    if (!isSignalingEnvelope(message)) {
        return;
    }
    const std::string hostId = _host.deviceId.toStdString();
    const std::string hostKey = _host.publicKey.toStdString();
    const auto accepted = authenticateSignalingEnvelope(
        message,
        [&](const std::string& id) -> std::optional<std::string> {
            // Only the paired host's id yields a key, the one stored at pairing; any other sender
            // has none to be checked against.
            return id == hostId ? std::optional(hostKey) : std::nullopt;
        },
        _me.deviceId.toStdString(),
        [](const std::string& reason) { std::fprintf(stderr, "zib-phone: rejected: %s\n", reason.c_str()); },
        [](const std::string& payload, const std::string& signature, const std::string& key) {
            // The callback receives the signature before the key, while verifySignature takes the
            // key first.
            return verifySignature(payload, key, signature);
        });
    if (accepted && _onMessage) {
        // A message without "data" reaches the handler with an empty object, so handlers can look
        // up fields without testing for null.
        const auto data = accepted->contains("data") ? (*accepted)["data"] : nlohmann::json::object();
        _onMessage((*accepted)["type"].get<std::string>(), data);
    }
}

} // namespace zibphone
