#pragma once

#include "protocol/base64.h"
#include "protocol/envelope.h"
#include "protocol/relay_proof.h"
#include "tests/support/wait_until.h"

#include <QUrl>
#include <QWebSocket>
#include <nlohmann/json.hpp>
#include <string>

namespace zibtest {

// A phone as the relay sees it: one WebSocket registered under a device id
// with its own signing key. It builds and sends signed envelopes and records
// every text the relay sends back. Used by tests and benchmarks that drive
// the host through the real relay.
class RelayPhone {
public:
    explicit RelayPhone(std::string deviceId, zib::protocol::KeyPair keys = zib::protocol::generateKeyPair())
        : deviceId(std::move(deviceId))
        , keys(std::move(keys))
        , publicKey(zib::protocol::base64Encode(zib::protocol::extractPublicKeyBytes(this->keys))) {
        // The relay's challenge is left aside: this phone does not prove its key.
        QObject::connect(&_socket, &QWebSocket::textMessageReceived, [this](const QString& text) {
            if (!zib::protocol::relayChallengeOf(nlohmann::json::parse(text.toStdString(), nullptr, false))) {
                received.append(text);
            }
        });
    }
    RelayPhone(const RelayPhone&) = delete;
    RelayPhone& operator=(const RelayPhone&) = delete;

    // Opens the WebSocket and registers as a phone; true once the relay
    // acknowledged the registration.
    bool connect(const QUrl& webSocketUrl) {
        received.clear();
        _socket.open(webSocketUrl);
        if (!waitUntil([this] { return _socket.state() == QAbstractSocket::ConnectedState; })) {
            return false;
        }
        const nlohmann::json registration = {
            {"type", "register"}, {"from", deviceId}, {"data", {{"deviceType", "phone"}}}};
        _socket.sendTextMessage(QString::fromStdString(registration.dump()));
        return waitUntil([this] {
            return !received.isEmpty() && received.first().contains(QLatin1String("\"register_ack\""));
        });
    }

    // The envelope of a message from this phone, signed with its key.
    std::string envelope(const std::string& type, const std::string& to,
                         nlohmann::json data = nlohmann::json::object()) const {
        const auto message = zib::protocol::buildSignalingMessage(type, deviceId, to, std::move(data));
        return zib::protocol::buildSignalingEnvelope(zib::protocol::signPayload(keys, message), publicKey)
            .dump();
    }

    void send(const std::string& text) { _socket.sendTextMessage(QString::fromStdString(text)); }

    QWebSocket& socket() { return _socket; }

    const std::string deviceId;
    const zib::protocol::KeyPair keys;
    const std::string publicKey; // base64
    QStringList received;

private:
    QWebSocket _socket;
};

} // namespace zibtest
