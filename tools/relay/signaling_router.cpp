/*
 * Passes envelopes between WebSocket clients by registered device id. A new connection is sent its
 * challenge; after that onMessage sorts what it sends into envelopes, registrations and errors.
 * Registering puts the client into _clients, where routeEnvelope looks up recipients. The client
 * objects are children of the router and outlive their map entries: forget takes out the entry,
 * and the object is deleted after its socket disconnects. Since all share one send budget, sending
 * to one client can drop another and so change _clients during the call.
 */
#include "tools/relay/signaling_router.h"

#include "protocol/envelope.h"
#include "protocol/relay_proof.h"
#include "protocol/utf8.h"
#include "tools/relay/client_message.h"
#include "tools/relay/relay_client.h"
#include "tools/relay/relay_log.h"

#include <QWebSocket>

namespace zib::relay {

namespace {

using Json = nlohmann::json;

const QString kSource = QStringLiteral("Signaling");

// Not escaped, because the text also goes into answers to clients; log lines put it through
// printable.
QString fromStd(const std::string& text) {
    return QString::fromStdString(text);
}

// Whether a registration that proved newKey (none: proved nothing) may take
// the id from holder.
bool mayReplace(const RelayClient& holder, const std::optional<std::string>& newKey) {
    // A holder that proved nothing gives way to any newcomer. One that proved key K gives way only
    // to a connection that proved K as well, so a newcomer without proof is refused.
    return !holder.provenKey() || newKey == holder.provenKey();
}

} // namespace

SignalingRouter::SignalingRouter(RouterLimits limits, QObject* parent)
    : QObject(parent)
    , _limits(limits)
    , _budget(limits.maxQueuedBytesTotal) {}

SignalingRouter::~SignalingRouter() {
    // The clients report to the send budget as they go: before it does.
    qDeleteAll(findChildren<RelayClient*>(Qt::FindDirectChildrenOnly));
}

void SignalingRouter::addConnection(QWebSocket* socket) {
    auto* client = new RelayClient(socket, _budget, _limits.registerTimeout, this);
    connect(client, &RelayClient::messageReceived, this, &SignalingRouter::onMessage);
    // A drop frees the device id at once. Deletion waits for the disconnect and is deferred,
    // because the client is still emitting the signal at that point.
    connect(client, &RelayClient::dropped, this, &SignalingRouter::forget);
    connect(client, &RelayClient::disconnected, this, [this](RelayClient* closed) {
        forget(closed);
        closed->deleteLater();
    });
    client->send(QByteArray::fromStdString(protocol::buildRelayChallengeMessage(client->challenge()).dump()),
                 false);
}

void SignalingRouter::closeAll() {
    // Goes through the children and not _clients, so connections that have not registered are
    // closed too. The list is a copy, so a client that goes away meanwhile does not disturb the
    // loop.
    for (RelayClient* client : findChildren<RelayClient*>(Qt::FindDirectChildrenOnly)) {
        client->close(QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("Relay stopping"));
    }
}

void SignalingRouter::onMessage(RelayClient* sender, const QByteArray& message, bool binary) {
    const std::string_view text(message.constData(), static_cast<std::size_t>(message.size()));
    // Text messages were encoded from a QString and are valid already; only binary ones arrive as
    // raw bytes.
    if (binary && !protocol::utf8::isValid(text)) {
        sendError(sender, "invalid_message", QStringLiteral("Message is not UTF-8 text"));
        return;
    }
    const Json parsed = protocol::parseBoundedJsonOrDiscarded(text);
    if (!parsed.is_object()) {
        sendError(
            sender, "invalid_message",
            QStringLiteral("Message is not a JSON object of at most %1 levels").arg(protocol::kMaxJsonDepth));
        return;
    }
    if (protocol::isSignalingEnvelope(parsed)) {
        routeEnvelope(sender, parsed, message, binary);
        return;
    }
    const auto type = parsed.find("type");
    // Comparing JSON values does not throw: a "type" of 5 is simply unequal and ends up under the
    // errors below.
    if (type != parsed.end() && *type == "register") {
        registerClient(sender, parsed);
    } else if (!sender->isRegistered()) {
        sendError(sender, "not_registered", QStringLiteral("Register first"));
    } else {
        const QString name = type != parsed.end() && type->is_string()
                                 ? fromStd(type->get_ref<const std::string&>())
                                 : QStringLiteral("(none)");
        sendError(sender, "unsupported_type", QStringLiteral("Unsupported message type: %1").arg(name));
    }
}

// All checks come before the first change, so a refused registration leaves both the client and
// the map as they were. A connection may register its own id again, for instance to add a proof.
void SignalingRouter::registerClient(RelayClient* client, const Json& message) {
    const auto registration = parseRegistration(message);
    if (!registration) {
        sendError(client, "invalid_register",
                  QStringLiteral("\"from\" must be a device id of 1 to %1 bytes").arg(kMaxDeviceIdBytes));
        return;
    }
    const std::string& deviceId = registration->deviceId;
    // One connection keeps one id. forget looks up only the current id, so after a change the
    // entry under the former one would stay behind and point to a deleted client.
    if (client->isRegistered() && client->deviceId() != deviceId) {
        sendError(client, "already_registered",
                  QStringLiteral("This connection is registered as %1").arg(fromStd(client->deviceId())));
        return;
    }
    std::optional<std::string> provenKey;
    if (!checkProof(client, *registration, provenKey)) {
        return;
    }
    if (const auto it = _clients.find(deviceId); it != _clients.end() && it->second != client) {
        RelayClient* older = it->second;
        if (!mayReplace(*older, provenKey)) {
            sendError(
                client, "id_proven",
                QStringLiteral("%1 is held by a connection that proved another key").arg(fromStd(deviceId)));
            return;
        }
        relayLog(QStringLiteral("%1 registered again: closing its older connection").arg(older->name()),
                 kSource);
        // The older connection closes later and is forgotten a second time then; by that time the
        // id belongs to the new client, and forget leaves that entry alone.
        forget(older);
        older->close(QWebSocketProtocol::CloseCodeNormal, QStringLiteral("Replaced by a newer connection"));
    }
    client->setDeviceId(deviceId);
    if (provenKey) {
        client->setProvenKey(*provenKey);
    }
    _clients[deviceId] = client;
    relayLog(QStringLiteral("Registered %1 (%2)%3")
                 .arg(client->name(), printable(fromStd(registration->deviceType.value_or("?"))),
                      client->provenKey() ? QStringLiteral(", key proven") : QString()),
             kSource);
    Json ack{{"type", "register_ack"}, {"data", {{"deviceId", deviceId}}}};
    // Asks the client and not this registration: a key proved earlier on the same connection still
    // counts when it registers again without a proof.
    if (client->provenKey()) {
        ack["data"]["proven"] = true;
    }
    client->send(QByteArray::fromStdString(ack.dump()), false);
}

bool SignalingRouter::checkProof(RelayClient* client, const Registration& registration,
                                 std::optional<std::string>& provenKey) {
    // Proving a key is optional, but a proof that is incomplete or wrong is refused and not
    // treated as absent.
    if (!registration.hasProof) {
        return true;
    }
    // The signature covers this connection's challenge and the device id, so one made for a
    // different id does not pass.
    if (!registration.proof || !registration.publicKey ||
        !protocol::verifyRelayProof(client->challenge(), registration.deviceId, *registration.publicKey,
                                    *registration.proof)) {
        sendError(client, "invalid_proof",
                  QStringLiteral("\"proof\" is not the \"publicKey\"'s signature of this connection's "
                                 "challenge and the device id"));
        return false;
    }
    provenKey = registration.publicKey;
    return true;
}

void SignalingRouter::routeEnvelope(RelayClient* sender, const Json& envelope, const QByteArray& message,
                                    bool binary) {
    if (!sender->isRegistered()) {
        sendError(sender, "not_registered", QStringLiteral("Register before sending envelopes"));
        return;
    }
    // The payload is JSON text inside the JSON envelope. Reading it this way relies on the
    // envelope check in onMessage, which has to come first.
    const auto route = parseRoute(envelope["payload"].get_ref<const std::string&>());
    if (!route) {
        sendError(sender, "invalid_envelope",
                  QStringLiteral("Payload must be a JSON object with \"from\" and \"to\""));
        return;
    }
    if (route->from != sender->deviceId()) {
        sendError(sender, "sender_mismatch",
                  QStringLiteral("Payload \"from\" is not this connection's device id"));
        return;
    }
    const auto recipient = _clients.find(route->to);
    // The message goes out as the bytes that came in, not rebuilt from the parsed form. A failing
    // send may have dropped the recipient and erased its map entry, so the iterator must not be
    // used afterwards; the error takes the id from the route.
    if (recipient == _clients.end() || !recipient->second->send(message, binary)) {
        sendError(sender, "recipient_offline",
                  QStringLiteral("Recipient is not connected: %1").arg(fromStd(route->to)));
    }
}

void SignalingRouter::sendError(RelayClient* client, const char* code, const QString& message) {
    relayLog(QStringLiteral("Refused a message from %1: %2 - %3")
                 .arg(client->name(), QLatin1String(code), printable(message)),
             kSource);
    // The client gets the full message, while the log line above has it escaped and cut.
    const Json error{{"type", "error"}, {"data", {{"code", code}, {"message", message.toStdString()}}}};
    client->send(QByteArray::fromStdString(error.dump()), false);
}

void SignalingRouter::forget(RelayClient* client) {
    if (!client->isRegistered()) {
        return;
    }
    const auto it = _clients.find(client->deviceId());
    // The id may belong to a newer connection by now, and that entry has to stay. For a dropped
    // client this runs again at its disconnect and finds nothing of its own.
    if (it != _clients.end() && it->second == client) {
        _clients.erase(it);
    }
}

} // namespace zib::relay
