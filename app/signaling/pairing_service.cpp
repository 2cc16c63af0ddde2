/*
 * Runs a pairing attempt from a random code to a stored phone. startPairing spawns _runAttempt,
 * which reports its states to the listener and awaits _waitForClient; that one holds a long GET
 * open and turns the server's answer into a result, into no value for a timeout, or into an
 * exception. Attempts share the code, the request and the attempt number, so after the network
 * wait both coroutines check the number and the _alive token before they touch the members again.
 * The free helpers decode the reply, check the phone's device id and escape the query.
 */
#include "app/signaling/pairing_service.h"

#include "app/core/errors.h"
#include "app/core/host_environment.h"
#include "app/core/log_service.h"
#include "app/identity/crypto_service.h"
#include "app/identity/device_storage.h"
#include "protocol/bounded_json.h"
#include "protocol/sodium_init.h"

#include <QCoro/QCoroNetworkReply>
#include <QStringDecoder>
#include <algorithm>
#include <cstdio>
#include <sodium.h>

namespace zib {

namespace {
const QString kSource = QStringLiteral("Pairing");
constexpr char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ";
constexpr int kCodeLength = 6;
constexpr int kStatusOk = 200;
// The server's way to say that no phone came; _waitForClient treats it like the client-side limit,
// not as an error.
constexpr int kStatusTimeout = 408;

// A phone's device id becomes a terminal holder, a stored key, a query value
// and part of log lines. "host" is the holder name of the host's own window,
// so a phone with that id would be taken for it. Ids are machine-made (a UUID
// has 36 characters): 128 bytes leave room for longer schemes while keeping
// every message and line that carries an id short, and visible ASCII keeps an
// id free of controls, spaces and letters that look alike.
const QString kHostHolderId = QStringLiteral("host");
constexpr qsizetype kMaxDeviceIdBytes = 128;

void log(const QString& message) {
    hlog(message, kSource);
}

// The server's error text, as an exception: its text is "Exception: " + message.
class PairingServerException : public std::runtime_error {
public:
    // toStdString yields UTF-8, which _runAttempt reads back with fromUtf8, so server text outside
    // ASCII survives the trip through what().
    explicit PairingServerException(const QString& message)
        : std::runtime_error(("Exception: " + message).toStdString()) {}
};

// A missing key and a value of another type, null included, end in the same FormatError; an empty
// string passes.
QString requiredText(const nlohmann::json& json, const char* key) {
    const auto it = json.find(key);
    if (it == json.end() || !it->is_string()) {
        throw FormatError(
            QStringLiteral("Pairing reply field \"%1\" must be a string.").arg(QLatin1String(key)));
    }
    return QString::fromStdString(it->get<std::string>());
}

// The body as text: UTF-8 for application/json without a charset, the named
// charset when it is one we know, Latin-1 otherwise.
QString decodeBody(const QByteArray& body, const QString& contentType) {
    const QString type = contentType.section(QLatin1Char(';'), 0, 0).trimmed().toLower();
    QString charset;
    for (const QString& parameter : contentType.split(QLatin1Char(';')).mid(1)) {
        const QString name = parameter.section(QLatin1Char('='), 0, 0).trimmed().toLower();
        if (name == QLatin1String("charset")) {
            // Takes all that follows the first equals sign and drops quotes, so charset="utf-8"
            // gives utf-8. If the parameter is repeated, the last one counts.
            charset = parameter.section(QLatin1Char('='), 1).trimmed().remove(QLatin1Char('"'));
        }
    }
    if (charset.isEmpty()) {
        return type == QLatin1String("application/json") ? QString::fromUtf8(body)
                                                         : QString::fromLatin1(body);
    }
    // An unknown charset name makes the decoder invalid; Latin-1 then maps each byte to a
    // character and cannot fail.
    QStringDecoder decoder(charset.toLatin1().constData());
    return decoder.isValid() ? QString(decoder.decode(body)) : QString::fromLatin1(body);
}

// Why a phone may not pair with this device id, or none when it may.
std::optional<QString> deviceIdRefusal(const QString& id) {
    if (id.isEmpty()) {
        return QStringLiteral("it is empty");
    }
    if (id == kHostHolderId) {
        return QStringLiteral("\"host\" is reserved for this computer");
    }
    // Bytes are counted before the characters are checked, so an id of 100 "é" is 200 bytes and is
    // refused for its length.
    if (id.toUtf8().size() > kMaxDeviceIdBytes) {
        return QStringLiteral("it is longer than %1 bytes").arg(kMaxDeviceIdBytes);
    }
    // Both bounds are exclusive: "!" (0x21) to "~" (0x7E) pass, while a space and DEL do not.
    if (!std::all_of(id.cbegin(), id.cend(),
                     [](QChar c) { return c.unicode() > 0x20 && c.unicode() < 0x7F; })) {
        return QStringLiteral("it has characters other than visible ASCII");
    }
    return std::nullopt;
}

// The parser marks bad input as discarded instead of throwing. For a success reply that must
// become an error here, before any field is looked up.
nlohmann::json parseJsonBody(const QString& text) {
    auto json = protocol::parseBoundedJsonOrDiscarded(text.toStdString());
    if (json.is_discarded()) {
        throw FormatError(QStringLiteral("The pairing reply is not JSON."));
    }
    return json;
}

bool isUnreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

QString formEscape(const QString& text) {
    QString out;
    // Works on UTF-8 bytes, not on characters, so "é" becomes %C3%A9.
    for (const char c : text.toUtf8()) {
        if (isUnreserved(c)) {
            out += QLatin1Char(c);
        } else if (c == ' ') {
            out += QLatin1Char('+');
        } else {
            // Without the cast a byte such as 0xC3 would be negative where char is signed, and
            // would not come out as two hex digits.
            out += QLatin1Char('%') +
                   QStringLiteral("%1").arg(static_cast<unsigned char>(c), 2, 16, QLatin1Char('0')).toUpper();
        }
    }
    return out;
}
} // namespace

QString PairingInvitation::toQueryParameters() const {
    return QStringLiteral("pubkey=") + formEscape(pubkey) + QStringLiteral("&device_id=") +
           formEscape(deviceId) + QStringLiteral("&name=") + formEscape(name);
}

QUrl PairingInvitation::buildUri(const QString& serverUrl) const {
    // The code goes in unescaped because generateCode yields only capital letters. Strict parsing
    // turns a malformed server address into an invalid QUrl rather than a corrected one.
    return QUrl(serverUrl + QStringLiteral("/v0/pairing/") + code + QLatin1Char('?') + toQueryParameters(),
                QUrl::StrictMode);
}

PairingHostResult PairingHostResult::fromJson(const nlohmann::json& json) {
    if (!json.is_object()) {
        throw FormatError(QStringLiteral("The pairing reply is not a JSON object."));
    }
    PairingHostResult result{requiredText(json, "ios_device_id"), requiredText(json, "user_public_key"),
                             std::nullopt};
    // Checked before the result is returned, so a refused id ends the attempt as an error and is
    // not stored.
    if (const auto refusal = deviceIdRefusal(result.iosDeviceId)) {
        throw FormatError(QStringLiteral("Refusing the phone's device id: ") + *refusal);
    }
    // An absent name and a null name both leave deviceName empty; any other value that is not a
    // string is a FormatError.
    if (const auto it = json.find("device_name"); it != json.end() && !it->is_null()) {
        result.deviceName = requiredText(json, "device_name");
    }
    return result;
}

nlohmann::json PairingHostResult::toJson() const {
    nlohmann::json json{{"ios_device_id", iosDeviceId.toStdString()},
                        {"user_public_key", userPublicKey.toStdString()}};
    if (deviceName) {
        json["device_name"] = deviceName->toStdString();
    }
    return json;
}

PairingErrorResponse PairingErrorResponse::fromJson(const nlohmann::json& json) {
    PairingErrorResponse response{std::nullopt, QStringLiteral("Server error")};
    // A discarded parse result is not an object either, so an unreadable body ends with the
    // default text "Server error".
    const auto error = json.is_object() ? json.find("error") : json.end();
    if (error == json.end() || !error->is_object()) {
        return response;
    }
    if (const auto code = error->find("code"); code != error->end() && code->is_string()) {
        response.code = QString::fromStdString(code->get<std::string>());
    }
    if (const auto message = error->find("message"); message != error->end() && message->is_string()) {
        response.message = QString::fromStdString(message->get<std::string>());
    } else {
        // A code counts only together with a message: {"error": {"code": "x"}} gives no code and
        // the default text.
        response.code.reset();
    }
    return response;
}

nlohmann::json PairingErrorResponse::toJson() const {
    nlohmann::json error{{"message", message.toStdString()}};
    if (code) {
        error["code"] = code->toStdString();
    }
    return {{"error", error}};
}

PairingService::PairingService(std::chrono::milliseconds clientLimit)
    : _clientLimit(clientLimit) {}

PairingService::~PairingService() {
    // The token must expire before the request is aborted: the abort may resume the waiting
    // coroutine, which has to find the service gone.
    _alive.reset();
    _closeClient();
}

QString PairingService::generateCode() {
    protocol::ensureSodiumInitialized();
    QString code;
    for (int i = 0; i < kCodeLength; ++i) {
        // sizeof includes the terminating null, hence the -1: the index runs from 0 to 23, with
        // equal chance for each letter.
        code += QLatin1Char(kAlphabet[randombytes_uniform(sizeof kAlphabet - 1)]);
    }
    return code;
}

QString PairingService::formatCodeForDisplay(const QString& code) {
    // "ABCDEF" becomes "ABC-DEF"; text of another length is returned unchanged.
    return code.size() == kCodeLength ? code.left(3) + QLatin1Char('-') + code.right(3) : code;
}

QString PairingService::formatCodeForScreen(const QString& code) {
    return code.left(3) + QStringLiteral(" \u2013 ") + code.mid(3, 3);
}

Future<void> PairingService::startPairing(StateListener listener) {
    return spawn(_runAttempt(std::move(listener)));
}

QCoro::Task<void> PairingService::_runAttempt(StateListener listener) {
    // The listener is captured by reference, which holds because it is a by-value parameter and
    // lives in the coroutine's frame until the attempt ends. The state is stored before the call,
    // so a listener that asks state() sees the new one.
    const auto report = [this, &listener](PairingState state) {
        _state = state;
        if (listener) {
            listener(state);
        }
    };
    // Taking a new number makes an attempt that is still waiting stale; its request is cut later,
    // when _waitForClient calls _closeClient.
    const int attempt = ++_attempt;
    _errorText.reset();
    _result.reset();
    report(PairingState::generating);

    _code = generateCode();
    log(QStringLiteral("Generated code: ") + *_code);
    const QByteArray banner =
        (QStringLiteral("\n==========================================\n  PAIRING CODE:  ") +
         formatCodeForDisplay(*_code) +
         QStringLiteral("\n  Enter this code in the ZIB mobile app\n"
                        "==========================================\n\n"))
            .toUtf8();
    std::fwrite(banner.constData(), 1, banner.size(), stdout);
    // Output to a pipe or a file is held in a buffer; without the flush the code could stay unseen
    // while the attempt waits for it.
    std::fflush(stdout);
    report(PairingState::waitingForClient);

    // A copy in the coroutine's frame, since the member itself cannot be read once the service is
    // destroyed.
    const std::weak_ptr<bool> alive = _alive;
    // Cancelled, or a newer attempt took the service over: the service's
    // state is no longer this attempt's to change, and its listener hears
    // that it is idle.
    const auto ended = [&] {
        // alive is asked first in both tests, because _attempt may be read only while the service
        // exists. If the service is gone the listener is not called.
        if (!alive.expired() && _attempt != attempt && listener) {
            listener(PairingState::idle);
        }
        return alive.expired() || _attempt != attempt;
    };
    try {
        auto waiting = _waitForClient(attempt);
        const auto result = co_await waiting;
        if (ended()) {
            co_return;
        }
        // A cancelled attempt also yields no value, but ended() has already sorted it out, so this
        // is a real timeout: the server's 408 or the client-side limit.
        if (!result) {
            _errorText = QStringLiteral("No device paired within timeout");
            log(QStringLiteral("Pairing timed out for code: ") +
                formatCodeForDisplay(_code.value_or(QString())));
            report(PairingState::timeout);
        } else {
            _result = result;
            // state() says success while the phone is still being stored, but the listener hears
            // it only after that. If storing throws, the catch below turns the attempt into an
            // error.
            _state = PairingState::success;
            auto storing = DeviceStorage::shared().addPairedClient(
                PairedClient{result->iosDeviceId, result->userPublicKey, result->deviceName});
            co_await storing;
            if (alive.expired()) {
                co_return;
            }
            log(QStringLiteral("Pairing successful with ") +
                result->deviceName.value_or(result->iosDeviceId));
            report(PairingState::success);
        }
    } catch (const std::exception& e) {
        // Whatever a cancelled or overtaken attempt throws is dropped here, so it cannot overwrite
        // the state of a newer one.
        if (ended()) {
            co_return;
        }
        _errorText = QString::fromUtf8(e.what());
        log(QStringLiteral("Pairing error: ") + *_errorText);
        report(PairingState::error);
    }
}

QCoro::Task<std::optional<PairingResult>> PairingService::_waitForClient(int attempt) {
    // A listener that cancels on waitingForClient has already reset the code. No request is sent
    // then, and the caller's ended() notices the changed number.
    if (!_code) {
        co_return std::nullopt;
    }
    auto& storage = DeviceStorage::shared();
    const PairingInvitation invitation{*_code, CryptoService::shared().getPublicKeyBase64(),
                                       storage.getOrCreateDeviceId(), hostDisplayName()};
    const QUrl address = invitation.buildUri(storage.getServerUrl());

    // The members hold one request at a time, so that of an overtaken attempt is cut before the
    // new one takes its place.
    _closeClient();
    _client = std::make_unique<QNetworkAccessManager>();
    QNetworkRequest request(address);
    _reply = _client->get(request);
    // _reply may be cleared or point to a newer request after the wait. The local pointer stays
    // with this request and turns null when the reply is deleted.
    QPointer<QNetworkReply> reply = _reply;
    const std::weak_ptr<bool> alive = _alive;
    auto finishing = qCoro(reply.data()).waitForFinished(_clientLimit);
    const bool finished = co_await finishing;

    if (alive.expired() || _attempt != attempt) {
        co_return std::nullopt; // the client, if any, is the newer attempt's
    }
    // The attempt is still current but its reply has been deleted, so there is nothing to read;
    // this counts as an error, not as a timeout.
    if (reply.isNull()) {
        _closeClient();
        throw std::runtime_error("The pairing request was cut");
    }
    if (!finished) { // the client-side limit
        _closeClient();
        co_return std::nullopt;
    }
    // All that is needed is copied out before _closeClient aborts the reply and schedules its
    // deletion.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QString contentType = reply->header(QNetworkRequest::ContentTypeHeader).toString();
    const QString networkError = reply->errorString();
    // Without an HTTP response the attribute is missing and converts to 0. A status such as 404 is
    // an answer, and its body is read for the server's message.
    const bool transportFailed = status == 0;
    const QByteArray body = reply->readAll();
    _closeClient();

    if (transportFailed) {
        throw std::runtime_error(networkError.toStdString());
    }
    if (status == kStatusOk) {
        co_return PairingHostResult::fromJson(parseJsonBody(decodeBody(body, contentType)));
    }
    if (status == kStatusTimeout) {
        co_return std::nullopt;
    }
    // Parsed without parseJsonBody, so an error page that is not JSON gives "Server error" rather
    // than a complaint about the format.
    const auto error = PairingErrorResponse::fromJson(
        protocol::parseBoundedJsonOrDiscarded(decodeBody(body, contentType).toStdString()));
    throw PairingServerException(error.message);
}

void PairingService::_closeClient() {
    if (_reply) {
        _reply->abort();
        // Deletion is left to the event loop, since this can run while a signal of the reply is
        // still being delivered.
        _reply->deleteLater();
    }
    _reply = nullptr;
    if (_client) {
        _client.release()->deleteLater();
    }
}

void PairingService::cancelPairing() {
    log(QStringLiteral("Cancelling pairing"));
    // The number moves before the abort, so an attempt resumed by it already sees itself as
    // overtaken. Its listener is told idle from there, not from here.
    ++_attempt;
    _closeClient();
    _state = PairingState::idle;
    _code.reset();
}

// Also forgets the last error text and result, which cancelPairing leaves readable.
void PairingService::reset() {
    cancelPairing();
    _state = PairingState::idle;
    _code.reset();
    _errorText.reset();
    _result.reset();
}

} // namespace zib
