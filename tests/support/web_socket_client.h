#pragma once

#include "protocol/relay_proof.h"
#include "tests/support/wait_until.h"

#include <QNetworkRequest>
#include <QWebSocket>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace zibtest {

// A WebSocket client for tests that talk to zib-relay (or any WebSocket
// server): collects every message it receives and waits for the next one on
// the event loop. The relay's challenge is kept apart (challenge), as a client
// that does not prove its key ignores it. Targets that include it link
// Qt6::WebSockets.
class WebSocketClient {
public:
    struct Message {
        QByteArray bytes; // UTF-8 for a text message
        bool binary = false;
    };

    WebSocketClient() {
        QObject::connect(&socket, &QWebSocket::textMessageReceived, [this](const QString& text) {
            const auto found =
                zib::protocol::relayChallengeOf(nlohmann::json::parse(text.toStdString(), nullptr, false));
            if (found) {
                challenge = *found;
            } else {
                _received.push_back({text.toUtf8(), false});
            }
        });
        QObject::connect(&socket, &QWebSocket::binaryMessageReceived, [this](const QByteArray& bytes) {
            _received.push_back({bytes, true});
        });
    }

    bool open(const QUrl& url, const QString& origin = {}) {
        QNetworkRequest request(url);
        if (!origin.isEmpty()) {
            request.setRawHeader("Origin", origin.toUtf8());
        }
        socket.open(request);
        return waitUntil([this] {
                   return socket.state() == QAbstractSocket::ConnectedState ||
                          socket.state() == QAbstractSocket::UnconnectedState;
               }) &&
               socket.state() == QAbstractSocket::ConnectedState;
    }

    void send(const nlohmann::json& message) {
        socket.sendTextMessage(QString::fromStdString(message.dump()));
    }
    void sendText(const QByteArray& utf8) { socket.sendTextMessage(QString::fromUtf8(utf8)); }

    // Opens, registers as deviceId and waits for the acknowledgement.
    bool connectAs(const QUrl& url, const std::string& deviceId, const std::string& deviceType = "phone") {
        if (!open(url)) {
            return false;
        }
        send({{"type", "register"}, {"from", deviceId}, {"data", {{"deviceType", deviceType}}}});
        const auto ack = nextJson();
        return ack && (*ack)["type"] == "register_ack";
    }

    // The next message not yet taken, or none when none comes in time.
    std::optional<Message> next(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        if (!waitUntil([this] { return _taken < _received.size(); }, timeout)) {
            return std::nullopt;
        }
        return _received[_taken++];
    }

    std::optional<nlohmann::json> nextJson(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        const auto message = next(timeout);
        if (!message) {
            return std::nullopt;
        }
        return nlohmann::json::parse(message->bytes.constData(),
                                     message->bytes.constData() + message->bytes.size(), nullptr, false);
    }

    bool waitClosed() {
        return waitUntil([this] { return socket.state() == QAbstractSocket::UnconnectedState; });
    }

    std::size_t pending() const { return _received.size() - _taken; }

    // Waits for the relay's challenge to this connection.
    bool waitForChallenge() {
        return waitUntil([this] { return !challenge.empty(); });
    }

    std::string challenge;

private:
    std::vector<Message> _received;
    std::size_t _taken = 0;

public:
    QWebSocket socket; // last: destroyed first, before what its handlers write
};

} // namespace zibtest
