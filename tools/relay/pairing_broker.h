#pragma once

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

// The "/v0/pairing/<code>" side of the relay. A host's GET waits, its
// connection held open, until a phone POSTs the same code; the broker then
// answers each with the other's data and forgets the code. A host no phone
// answers gets 408 after the pairing timeout; a host that hangs up frees its
// code. The relay server hands it every pairing request.
class PairingBroker : public QObject {
    Q_OBJECT
public:
    PairingBroker(std::chrono::milliseconds timeout, QObject* parent);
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
    void refuse(HttpConnection* connection, int status, const QString& code, const QString& message);

    std::chrono::milliseconds _timeout;
    std::map<QString, WaitingHost> _waiting; // by code
};

} // namespace zib::relay
