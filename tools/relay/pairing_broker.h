#pragma once

#include "tools/relay/attempt_limiter.h"
#include "tools/relay/http_request.h"

#include <QObject>
#include <QPointer>
#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace zib::relay {

class HttpConnection;
struct HttpRequest;

// True for a pairing code: six letters from "ABCDEFGHJKLMNPQRSTUVWXYZ".
bool isPairingCode(const QString& code);

struct PairingLimits {
    std::chrono::milliseconds timeout = std::chrono::minutes(5);
    // Failed lookups (an unknown code, a code in use) allowed a minute.
    int failuresPerSource = 10;
    int failuresTotal = 100;
};

// The "/v0/pairing/<code>" side of the relay. A host's GET waits, its
// connection held open, until a phone POSTs the same code; the broker then
// answers each with the other's data and forgets the code. A host no phone
// answers gets 408 after the pairing timeout; a host that hangs up frees its
// code. Failed lookups are counted per source and in total: past either bound
// a request gets 429 with Retry-After before its code is looked at, so codes
// cannot be found by guessing. The relay server hands it every pairing request.
class PairingBroker : public QObject {
    Q_OBJECT
public:
    PairingBroker(PairingLimits limits, QObject* parent);
    ~PairingBroker() override;

    void handle(HttpConnection* connection, const HttpRequest& request, const QString& code);
    // Answers every waiting host with 503, as the relay stops.
    void closeAll();

private:
    struct WaitingHost {
        QPointer<HttpConnection> connection;
        std::string deviceId;
        std::string publicKey;
        std::optional<std::string> name;
    };

    void hostWaits(HttpConnection* connection, const HttpRequest& request, const QString& code);
    void phoneArrives(HttpConnection* connection, const HttpRequest& request, const QString& code);
    // Forgets code when connection is still the host waiting on it.
    bool endWait(const QString& code, const HttpConnection* connection);
    // A lookup that found no code to pair with.
    void refuseFailedLookup(HttpConnection* connection, int status, const QString& code,
                            const QString& message);
    void refuse(HttpConnection* connection, int status, const QString& code, const QString& message,
                const HttpHeaders& extraHeaders = {});

    std::chrono::milliseconds _timeout;
    AttemptLimiter _failures;
    std::map<QString, WaitingHost> _waiting; // by code
};

} // namespace zib::relay
