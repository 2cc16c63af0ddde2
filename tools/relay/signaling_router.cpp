#include "tools/relay/signaling_router.h"

#include "protocol/envelope.h"
#include "protocol/utf8.h"
#include "tools/relay/relay_client.h"
#include "tools/relay/relay_log.h"

#include <QWebSocket>

namespace zib::relay {

namespace {

using Json = nlohmann::json;

// Registered ids are addresses, not content: a bound keeps them short.
constexpr std::size_t kMaxDeviceIdBytes = 256;

const QString kSource = QStringLiteral("Signaling");

std::optional<std::string> textAt(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

QString fromStd(const std::string& text) {
    return QString::fromStdString(text);
}

} // namespace

SignalingRouter::SignalingRouter(QObject* parent)
    : QObject(parent) {}

SignalingRouter::~SignalingRouter() = default;

void SignalingRouter::addConnection(QWebSocket* socket) {
    auto* client = new RelayClient(socket, this);
    connect(client, &RelayClient::messageReceived, this, &SignalingRouter::onMessage);
    connect(client, &RelayClient::disconnected, this, [this](RelayClient* closed) {
        forget(closed);
        closed->deleteLater();
    });
}

void SignalingRouter::closeAll() {
    for (RelayClient* client : findChildren<RelayClient*>(Qt::FindDirectChildrenOnly)) {
        client->close(QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("Relay stopping"));
    }
}

void SignalingRouter::onMessage(RelayClient* sender, const QByteArray& message, bool binary) {
    const std::string_view text(message.constData(), static_cast<std::size_t>(message.size()));
    if (binary && !protocol::utf8::isValid(text)) {
        sendError(sender, "invalid_message", QStringLiteral("Message is not UTF-8 text"));
        return;
    }
    const Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object()) {
        sendError(sender, "invalid_message", QStringLiteral("Message is not a JSON object"));
        return;
    }
    if (protocol::isSignalingEnvelope(parsed)) {
        routeEnvelope(sender, parsed, message, binary);
        return;
    }
    const auto type = textAt(parsed, "type");
    if (type == "register") {
        registerClient(sender, parsed);
    } else if (!sender->isRegistered()) {
        sendError(sender, "not_registered", QStringLiteral("Register first"));
    } else {
        sendError(sender, "unsupported_type",
                  QStringLiteral("Unsupported message type: %1").arg(fromStd(type.value_or("(none)"))));
    }
}

void SignalingRouter::registerClient(RelayClient* client, const Json& message) {
    const auto deviceId = textAt(message, "from");
    if (!deviceId || deviceId->empty() || deviceId->size() > kMaxDeviceIdBytes) {
        sendError(client, "invalid_register",
                  QStringLiteral("\"from\" must be a device id of 1 to %1 bytes").arg(kMaxDeviceIdBytes));
        return;
    }
    if (client->isRegistered() && client->deviceId() != *deviceId) {
        sendError(client, "already_registered",
                  QStringLiteral("This connection is registered as %1").arg(fromStd(client->deviceId())));
        return;
    }
    if (const auto it = _clients.find(*deviceId); it != _clients.end() && it->second != client) {
        RelayClient* older = it->second;
        relayLog(QStringLiteral("%1 registered again: closing its older connection").arg(older->name()),
                 kSource);
        forget(older);
        older->close(QWebSocketProtocol::CloseCodeNormal, QStringLiteral("Replaced by a newer connection"));
    }
    client->setDeviceId(*deviceId);
    _clients[*deviceId] = client;
    const auto data = message.find("data");
    const auto deviceType =
        data != message.end() && data->is_object() ? textAt(*data, "deviceType") : std::nullopt;
    relayLog(QStringLiteral("Registered %1 (%2)")
                 .arg(client->name(), printable(fromStd(deviceType.value_or("?")))),
             kSource);
    client->send(
        QByteArray::fromStdString(Json{{"type", "register_ack"}, {"data", {{"deviceId", *deviceId}}}}.dump()),
        false);
}

void SignalingRouter::routeEnvelope(RelayClient* sender, const Json& envelope, const QByteArray& message,
                                    bool binary) {
    if (!sender->isRegistered()) {
        sendError(sender, "not_registered", QStringLiteral("Register before sending envelopes"));
        return;
    }
    const Json payload = Json::parse(envelope["payload"].get_ref<const std::string&>(), nullptr, false);
    const auto from = payload.is_object() ? textAt(payload, "from") : std::nullopt;
    const auto to = payload.is_object() ? textAt(payload, "to") : std::nullopt;
    if (!from || !to) {
        sendError(sender, "invalid_envelope",
                  QStringLiteral("Payload must be a JSON object with \"from\" and \"to\""));
        return;
    }
    if (*from != sender->deviceId()) {
        sendError(sender, "sender_mismatch",
                  QStringLiteral("Payload \"from\" is not this connection's device id"));
        return;
    }
    const auto recipient = _clients.find(*to);
    if (recipient == _clients.end()) {
        sendError(sender, "recipient_offline",
                  QStringLiteral("Recipient is not connected: %1").arg(fromStd(*to)));
        return;
    }
    RelayClient* receiver = recipient->second;
    if (!receiver->send(message, binary)) {
        forget(receiver); // dropped: it was not reading
        sendError(sender, "recipient_offline",
                  QStringLiteral("Recipient is not connected: %1").arg(fromStd(*to)));
    }
}

void SignalingRouter::sendError(RelayClient* client, const char* code, const QString& message) {
    relayLog(QStringLiteral("Refused a message from %1: %2 - %3")
                 .arg(client->name(), QLatin1String(code), printable(message)),
             kSource);
    const Json error{{"type", "error"}, {"data", {{"code", code}, {"message", message.toStdString()}}}};
    client->send(QByteArray::fromStdString(error.dump()), false);
}

void SignalingRouter::forget(RelayClient* client) {
    if (!client->isRegistered()) {
        return;
    }
    const auto it = _clients.find(client->deviceId());
    if (it != _clients.end() && it->second == client) {
        _clients.erase(it);
    }
}

} // namespace zib::relay
