#pragma once

#include "async/future.h"

#include <QCoro/QCoroTask>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

namespace zib {

enum class PairingState { idle, generating, waitingForClient, success, timeout, error };

// What the host sends while it waits for a phone to present the code.
struct PairingInvitation {
    QString code;
    QString pubkey;
    QString deviceId;
    QString name;

    // "pubkey", "device_id", "name", in that order; UTF-8, percent-escaped
    // except ASCII letters, digits and - . _ ~, a space as +.
    QString toQueryParameters() const;
    // serverUrl + "/v0/pairing/" + code + "?" + the query.
    QUrl buildUri(const QString& serverUrl) const;
};

// The phone's data as the server reports it on success.
struct PairingHostResult {
    QString iosDeviceId;
    QString userPublicKey;
    std::optional<QString> deviceName;

    // A FormatError for another shape, or for a device id no phone may have
    // (empty, "host", over 128 bytes, or not all visible ASCII).
    static PairingHostResult fromJson(const nlohmann::json& json);
    nlohmann::json toJson() const;
};
using PairingResult = PairingHostResult;

// The server's error body: {"error": {"code"?, "message"}}.
struct PairingErrorResponse {
    std::optional<QString> code;
    QString message;

    static PairingErrorResponse fromJson(const nlohmann::json& json);
    nlohmann::json toJson() const;
};

// Runs one pairing attempt at a time: makes a six-letter code, shows it, and
// waits through one long HTTP request for the signaling server to report the
// phone that presented it; then stores the phone as paired. Owned by the
// application root; driven by the onboarding and settings screens and, on a
// headless host, by HeadlessPairing. Main thread only.
class PairingService {
public:
    using StateListener = std::function<void(PairingState)>;
    static constexpr std::chrono::seconds kClientLimit{360};

    explicit PairingService(std::chrono::milliseconds clientLimit = kClientLimit);
    ~PairingService();

    // Runs one attempt, reporting every state to listener; the future
    // completes when the attempt has ended.
    Future<void> startPairing(StateListener listener);
    void cancelPairing();
    void reset();

    PairingState state() const { return _state; }
    std::optional<QString> code() const { return _code; }
    std::optional<QString> errorText() const { return _errorText; }
    std::optional<PairingResult> result() const { return _result; }

    static QString generateCode();
    static QString formatCodeForDisplay(const QString& code);
    // The code as the screens show it: the first three characters, an en
    // dash, characters four to six.
    static QString formatCodeForScreen(const QString& code);

private:
    QCoro::Task<void> _runAttempt(StateListener listener);
    // Waits for a phone to use the code; attempt is the caller's number.
    QCoro::Task<std::optional<PairingResult>> _waitForClient(int attempt);
    void _closeClient();

    std::chrono::milliseconds _clientLimit;
    PairingState _state = PairingState::idle;
    std::optional<QString> _code;
    std::optional<QString> _errorText;
    std::optional<PairingResult> _result;
    std::unique_ptr<QNetworkAccessManager> _client;
    QPointer<QNetworkReply> _reply;
    // The number of the attempt that owns the service's state; cancelling
    // and each new attempt move it on.
    int _attempt = 0;
    // Gone with the service: an attempt that resumes after it (its request
    // aborted by the destructor, say) ends without touching it.
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace zib
