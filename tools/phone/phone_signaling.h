#pragma once

#include "tools/phone/phone_state.h"

#include <QCoro/QCoroTask>
#include <QWebSocket>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

namespace zibphone {

// The phone's connection to the signaling server: registers as a phone, sends
// envelopes signed with the phone's key to the paired host, and hands on only
// the envelopes that the paired host signed (checked against the key kept at
// pairing). It answers the relay's challenge with a proof of its key.
class PhoneSignaling {
public:
    // A signed message accepted from the host: its "type" and "data".
    using MessageHandler = std::function<void(const std::string& type, const nlohmann::json& data)>;

    PhoneSignaling(PhoneIdentity me, PairedHost host);

    // The connection to the host paired in state, opened and registered; null
    // (after saying why on stderr) when there is none or the server cannot be
    // reached within timeout.
    static QCoro::Task<std::unique_ptr<PhoneSignaling>> openToPairedHost(PhoneState& state, QString serverUrl,
                                                                         std::chrono::milliseconds timeout);

    // Opens and registers; false (with the reason in errorString) when the
    // server cannot be reached, or does not acknowledge a registration,
    // within timeout. Nothing is sent before that: a server may refuse the
    // first, unproven registration while an earlier connection of this phone
    // still holds a proven one, and accept only the proof that follows.
    QCoro::Task<bool> open(const QString& serverUrl, std::chrono::milliseconds timeout);
    QString errorString() const;

    void setOnMessage(MessageHandler handler);
    void send(const std::string& type, const nlohmann::json& data = nlohmann::json::object());

    // Waits until the server closes the connection or close() is called.
    QCoro::Task<> closed();
    void close();

    const PairedHost& host() const { return _host; }

private:
    // With a proof: the answer to the relay's challenge, which proves that
    // this phone holds the key it registers.
    void sendRegistration(const std::optional<std::string>& proof = std::nullopt);
    void receive(const QString& text);

    PhoneIdentity _me;
    PairedHost _host;
    QWebSocket _socket;
    MessageHandler _onMessage;
    bool _registered = false; // the server acknowledged a registration
};

} // namespace zibphone
