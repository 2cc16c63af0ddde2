/*
 * Pairs a host with a phone through one map from pairing code to the host's open connection. A
 * request first passes the checks in handle; a GET then stores an entry and leaves its connection
 * unanswered, and a POST takes the entry out and answers both connections. A wait can also end by
 * hanging up, by timeout or by the relay stopping. Whichever comes first takes the entry out of
 * the map, and the later ones find nothing and do nothing, so a host gets a single answer.
 */
#include "tools/relay/pairing_broker.h"

#include "tools/relay/client_message.h"
#include "tools/relay/http_connection.h"
#include "tools/relay/relay_log.h"
#include "tools/relay/source_address.h"

#include <QTimer>
#include <nlohmann/json.hpp>
#include <utility>

namespace zib::relay {

namespace {

using Json = nlohmann::json;

using namespace std::chrono_literals;

constexpr qsizetype kCodeLength = 6;
constexpr auto kFailureWindow = 1min;
const QString kCodeLetters = QStringLiteral("ABCDEFGHJKLMNPQRSTUVWXYZ");
const QString kSource = QStringLiteral("Pairing");

// A non-empty text at key, or none.
std::optional<std::string> nonEmptyText(const Json& object, const char* key) {
    // A missing key, a value such as 42 or null, and "" all give none, so callers have one thing
    // to test. The type has to be tested before get_ref, which throws on a value that is not a
    // string.
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

std::optional<std::string> queryValue(const std::map<QString, QString>& query, const char* key) {
    // A key with an empty value gives an empty text, not none, so callers that need content test
    // for emptiness themselves.
    const auto it = query.find(QLatin1String(key));
    return it == query.end() ? std::nullopt : std::optional(it->second.toStdString());
}

// For log lines: the result is escaped and cut, so it must not be used as data in an answer.
QString fromStd(const std::string& text) {
    return printable(QString::fromStdString(text));
}

} // namespace

bool isPairingCode(const QString& code) {
    // The length test also keeps out the empty code, for which all_of alone would be true.
    return code.size() == kCodeLength &&
           std::all_of(code.begin(), code.end(), [](QChar c) { return kCodeLetters.contains(c); });
}

PairingBroker::PairingBroker(PairingLimits limits, QObject* parent)
    : QObject(parent)
    , _timeout(limits.timeout)
    , _failures(limits.failuresPerSource, limits.failuresTotal, kFailureWindow) {}

PairingBroker::~PairingBroker() = default;

// A wrong method, media type or code form is refused without being counted: only the 404 and 409
// answers further on add to the failures. The limiter is asked before the code is examined, so a
// source over its bound gets the same 429 for a live code, an unused one and a malformed one.
void PairingBroker::handle(HttpConnection* connection, const HttpRequest& request, const QString& code) {
    if (request.method != "GET" && request.method != "POST") {
        refuse(connection, 405, QStringLiteral("method_not_allowed"),
               QStringLiteral("A host waits with GET, a phone answers with POST"));
    } else if (request.method == "POST" && !isJsonContentType(request.header("content-type"))) {
        refuse(connection, 415, QStringLiteral("unsupported_media_type"),
               QStringLiteral("Send the body as Content-Type: application/json"));
    } else if (const auto wait =
                   _failures.retryAfter(sourceKey(connection->peerAddress()), AttemptLimiter::Clock::now())) {
        refuse(connection, 429, QStringLiteral("too_many_attempts"),
               QStringLiteral("Too many pairing attempts failed: try again in %1 s").arg(wait->count()),
               {{"Retry-After", QByteArray::number(static_cast<qlonglong>(wait->count()))}});
    } else if (!isPairingCode(code)) {
        refuse(connection, 400, QStringLiteral("invalid_code"),
               QStringLiteral("A pairing code is six letters from %1").arg(kCodeLetters));
    } else if (request.method == "GET") {
        hostWaits(connection, request, code);
    } else {
        phoneArrives(connection, request, code);
    }
}

void PairingBroker::closeAll() {
    // The map is emptied before the first answer. If answering closes a connection and its closed
    // handler runs at once, endWait then searches an empty map instead of erasing from the one
    // being looped over.
    for (auto& [code, host] : std::exchange(_waiting, {})) {
        if (host.connection) {
            host.connection->respondError(503, QStringLiteral("relay_stopping"),
                                          QStringLiteral("The relay is stopping"));
        }
    }
}

void PairingBroker::hostWaits(HttpConnection* connection, const HttpRequest& request, const QString& code) {
    const auto publicKey = queryValue(request.query, "pubkey");
    const auto deviceId = queryValue(request.query, "device_id");
    // Both values must be present and not empty; "name" is optional and passed on as it came.
    if (!publicKey || publicKey->empty() || !deviceId || deviceId->empty()) {
        refuse(connection, 400, QStringLiteral("invalid_request"),
               QStringLiteral("The query needs \"pubkey\" and \"device_id\""));
        return;
    }
    // An entry whose connection is gone or no longer open does not hold the code: the assignment
    // below overwrites it, so a host that lost its connection can wait on the same code again. A
    // 409 tells the caller that the code is live, which is why it counts as a failed lookup.
    if (const auto it = _waiting.find(code);
        it != _waiting.end() && it->second.connection && it->second.connection->isOpen()) {
        refuseFailedLookup(connection, 409, QStringLiteral("code_in_use"),
                           QStringLiteral("Another host is waiting on this code"));
        return;
    }
    _waiting[code] = WaitingHost{connection, *deviceId, *publicKey, queryValue(request.query, "name")};
    relayLog(
        QStringLiteral("Host %1 is waiting for a phone (%2)").arg(fromStd(*deviceId), connection->peer()),
        kSource);

    // The id and the code are captured by value because the locals and the request are gone when
    // this runs. The signal may also come after the wait has ended another way; endWait then
    // returns false and nothing is logged.
    connect(connection, &HttpConnection::closed, this,
            [this, code, hostId = *deviceId](HttpConnection* closed) {
                if (endWait(code, closed)) {
                    relayLog(QStringLiteral("Host %1 stopped waiting").arg(fromStd(hostId)), kSource);
                }
            });
    // With the connection as its context, the timer dies with it, so the captured pointer is valid
    // whenever this runs. Pairing does not cancel the timer: with the default of five minutes, a
    // host paired after two still gets this call at five, and endWait finds that its wait is over.
    QTimer::singleShot(_timeout, connection, [this, code, connection, hostId = *deviceId] {
        if (endWait(code, connection)) {
            relayLog(QStringLiteral("No phone came for host %1 in time").arg(fromStd(hostId)), kSource);
            connection->respondError(408, QStringLiteral("pairing_timeout"),
                                     QStringLiteral("No phone presented the code in time"));
        }
    });
}

void PairingBroker::phoneArrives(HttpConnection* connection, const HttpRequest& request,
                                 const QString& code) {
    const Json body = protocol::parseBoundedJsonOrDiscarded(
        std::string_view(request.body.constData(), static_cast<std::size_t>(request.body.size())));
    const auto phoneId = body.is_object() ? nonEmptyText(body, "ios_device_id") : std::nullopt;
    const auto phoneKey = body.is_object() ? nonEmptyText(body, "user_public_key") : std::nullopt;
    // The name may be absent, null or a text; a number such as 7 is refused. A body that is not an
    // object, which includes one that failed to parse, passes here but is refused below because it
    // has no phone id. The iterator points into body, which must stay unchanged while it is used.
    const auto phoneName = body.is_object() ? body.find("device_name") : body.end();
    const bool nameValid =
        !body.is_object() || phoneName == body.end() || phoneName->is_null() || phoneName->is_string();
    if (!phoneId || !phoneKey || !nameValid) {
        refuse(connection, 400, QStringLiteral("invalid_request"),
               QStringLiteral("The body needs \"ios_device_id\" and \"user_public_key\" texts and may have a "
                              "\"device_name\" text"));
        return;
    }
    const auto it = _waiting.find(code);
    // An entry left by a host that is no longer open is treated like no entry, and is removed on
    // the way.
    if (it == _waiting.end() || !it->second.connection || !it->second.connection->isOpen()) {
        if (it != _waiting.end()) {
            _waiting.erase(it);
        }
        refuseFailedLookup(connection, 404, QStringLiteral("unknown_code"),
                           QStringLiteral("No host is waiting on this code"));
        return;
    }
    // Copied because the erase destroys the entry. Erasing before answering makes the code good
    // for one phone: a second POST with it gets 404, and the closing of the host's connection
    // finds no wait to end.
    const WaitingHost host = it->second;
    _waiting.erase(it);

    Json forHost{{"ios_device_id", *phoneId}, {"user_public_key", *phoneKey}};
    // A null name is left out, so the host sees "device_name" either as a text or not at all.
    if (phoneName != body.end() && phoneName->is_string()) {
        forHost["device_name"] = *phoneName;
    }
    Json forPhone{{"device_id", host.deviceId}, {"pubkey", host.publicKey}};
    if (host.name) {
        forPhone["name"] = *host.name;
    }
    host.connection->respond(200, forHost);
    connection->respond(200, forPhone);
    relayLog(QStringLiteral("Paired phone %1 with host %2").arg(fromStd(*phoneId), fromStd(host.deviceId)),
             kSource);
}

bool PairingBroker::endWait(const QString& code, const HttpConnection* connection) {
    const auto it = _waiting.find(code);
    // Comparing connections matters when a code is used again: a late close or timeout of the
    // first host must not end the wait of the second.
    if (it == _waiting.end() || it->second.connection != connection) {
        return false;
    }
    _waiting.erase(it);
    return true;
}

void PairingBroker::refuseFailedLookup(HttpConnection* connection, int status, const QString& code,
                                       const QString& message) {
    // Must use the same key as the retryAfter call in handle, or failures would be counted where
    // nobody looks.
    _failures.recordFailure(sourceKey(connection->peerAddress()), AttemptLimiter::Clock::now());
    refuse(connection, status, code, message);
}

// Here code is the error word sent to the client, such as "invalid_code", not the pairing code.
// The log line carries that word but not the longer message.
void PairingBroker::refuse(HttpConnection* connection, int status, const QString& code,
                           const QString& message, const HttpHeaders& extraHeaders) {
    relayLog(QStringLiteral("Refused a pairing request from %1: %2 %3")
                 .arg(connection->peer(), QString::number(status), code),
             kSource);
    connection->respondError(status, code, message, extraHeaders);
}

} // namespace zib::relay
