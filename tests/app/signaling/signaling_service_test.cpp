/*
 * Runs a signaling service against a real WebSocket server on loopback and checks what it sends,
 * how it treats what it receives, and how it reconnects. The fixture points the shared storage at
 * a temporary directory and at that server, pairs one phone whose keys the test holds, and
 * attaches a delegate that records callbacks. Incoming messages go from envelope() through
 * server.send() to the service and end in delegate.calls or in the log. Outgoing ones end in
 * server.received, behind the registration. Sockets and timers need the event loop, so a test
 * waits for an effect with waitUntil before it checks the rest.
 */
#include "app/core/log_service.h"
#include "app/identity/crypto_service.h"
#include "app/identity/device_storage.h"
#include "app/signaling/signaling_service.h"
#include "protocol/envelope.h"
#include "tests/app/core/log_mark.h"
#include "tests/app/identity/fake_private_key_store.h"
#include "tests/app/identity/test_storage.h"
#include "tests/support/async_test.h"
#include "tests/support/logged_text.h"

#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QWebSocket>
#include <QWebSocketServer>
#include <gtest/gtest.h>

using namespace zib;
using namespace std::chrono_literals;
using State = SignalingConnectionState;

namespace {

// A signaling server on loopback that records what clients send.
class FakeServer {
public:
    // Port 0 lets the system pick a free port, which port() then reports. The work sits in
    // listen() because ASSERT_TRUE needs a function returning void, which a constructor is not.
    FakeServer() { listen(0); }

    // Can be called again after stop() with the old port, so that a client retrying the same URL
    // finds the server back.
    void listen(quint16 port) {
        ASSERT_TRUE(_server.listen(QHostAddress::LocalHost, port));
        // A second listen() connects this lambda a second time. The first one to run takes every
        // pending socket and the other finds none, so no message is recorded twice.
        QObject::connect(&_server, &QWebSocketServer::newConnection, [this] {
            // The sockets are children of _server, which deletes them; _clients holds plain
            // pointers.
            while (auto* socket = _server.nextPendingConnection()) {
                _clients.append(socket);
                QObject::connect(socket, &QWebSocket::textMessageReceived,
                                 [this](const QString& text) { received.append(text); });
            }
        });
    }
    // Closing the server ends only the listening. The accepted sockets must be aborted too, or a
    // connected client would not notice that the server is gone.
    void stop() {
        _server.close();
        for (auto* client : std::as_const(_clients)) {
            client->abort();
        }
        _clients.clear();
    }
    quint16 port() const { return _server.serverPort(); }
    // Goes to the newest client, so at least one must have connected: last() may not be called on
    // an empty list.
    void send(const QString& text) { _clients.last()->sendTextMessage(text); }
    // Counts the sockets accepted since the last stop(), including any that have closed meanwhile,
    // as nothing else removes them.
    int connections() const { return _clients.size(); }

    QStringList received;

private:
    QWebSocketServer _server{QStringLiteral("fake"), QWebSocketServer::NonSecureMode};
    QList<QWebSocket*> _clients;
};

struct Call {
    QString operation;
    QString deviceId;
    // What the callback carried besides the device id; empty for ping, disconnect and renegotiate.
    QString detail;
};

class RecordingDelegate : public SignalingDelegate {
public:
    // Keeps a reference, so the service has to outlive the delegate. The fixture ensures this by
    // declaring the service first.
    explicit RecordingDelegate(const SignalingService& service)
        : _service(service) {}
    // The delay of every reconnect, as it is scheduled.
    void onSignalingStateChanged() override {
        if (_service.state() == State::waitingToReconnect) {
            // A missing delay is recorded as -1, so it fails the comparison with the expected
            // delays and does not go unnoticed.
            scheduledDelays.push_back(
                _service.pendingReconnectDelay().value_or(std::chrono::milliseconds(-1)).count());
        }
    }
    std::vector<long long> scheduledDelays;
    void onConnectRequest(const QString& id, const nlohmann::json& data) override {
        calls.append({QStringLiteral("connect"), id, QString::fromStdString(data.dump())});
    }
    void onPingRequest(const QString& id) override { calls.append({QStringLiteral("ping"), id, {}}); }
    void onDisconnectRequest(const QString& id) override {
        calls.append({QStringLiteral("disconnect"), id, {}});
    }
    void onWebRTCAnswer(const QString& sdp, const QString& id) override {
        calls.append({QStringLiteral("answer"), id, sdp});
    }
    void onICECandidate(const QString& candidate, const std::optional<QString>& mid, int index,
                        const QString& id) override {
        // An absent mid is written as "none" to tell it from an empty one. Candidate c1 with mid
        // "0" and index 0 becomes "c1|0|0".
        calls.append(
            {QStringLiteral("candidate"), id,
             QStringLiteral("%1|%2|%3").arg(candidate, mid.value_or(QStringLiteral("none"))).arg(index)});
    }
    void onRenegotiationRequest(const QString& id) override {
        calls.append({QStringLiteral("renegotiate"), id, {}});
    }
    QList<Call> calls;

private:
    const SignalingService& _service;
};

// The order of the members matters: the server listens before SetUp asks for its port, and the
// delegate is built after the service it refers to and destroyed before it.
class SignalingServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        zibtest::runAsync(LogService::shared().initialize());
        // Storage is redirected before the device id is created and the phone is paired, so both
        // land in this test's own directory.
        zibtest::useTestStorage(QStringLiteral("http://127.0.0.1:%1").arg(server.port()), dir.path(), keys);
        zibtest::runAsync(DeviceStorage::shared().initialize());
        CryptoService::resetForTesting();
        CryptoService::shared().initialize();
        hostId = DeviceStorage::shared().getOrCreateDeviceId().toStdString();
        // The test plays the phone: it keeps the whole key pair to sign with, while the host's
        // storage learns only the public key under the id "phone".
        phoneKeys = protocol::generateKeyPair();
        phoneKey = protocol::base64Encode(protocol::extractPublicKeyBytes(phoneKeys));
        zibtest::runAsync(DeviceStorage::shared().addPairedClient(
            PairedClient{QStringLiteral("phone"), QString::fromStdString(phoneKey), std::nullopt}));
        service.delegate = &delegate;
    }
    void TearDown() override {
        // Detached first, so the state change caused by disconnect() is not reported to the
        // delegate.
        service.delegate = nullptr;
        zibtest::runAsync(service.disconnect());
        DeviceStorage::setSharedForTesting();
        CryptoService::resetForTesting();
    }

    // Builds a message from "phone", signs its text with the phone's key and wraps it with the
    // matching public key. An empty "to" means this host; hostId cannot be the default argument
    // because it is a non-static member.
    std::string envelope(const std::string& type, nlohmann::json data, const std::string& to = {}) const {
        const auto message =
            protocol::buildSignalingMessage(type, "phone", to.empty() ? hostId : to, std::move(data));
        return protocol::buildSignalingEnvelope(protocol::signPayload(phoneKeys, message), phoneKey).dump();
    }
    // A failed ASSERT here leaves only this helper, not the calling test. Waiting for the
    // registration makes it received[0] and guarantees that server.send() has a client.
    void connectAndRegister() {
        zibtest::runAsync(service.connect());
        ASSERT_EQ(service.state(), State::connected);
        ASSERT_TRUE(zibtest::waitUntil([&] { return !server.received.isEmpty(); }));
    }
    // Whether a whole line (or, with partial, the start of a line) was logged.
    static bool logged(const QString& line, bool partial = false) {
        // The newline makes the text match up to the end of the line; without it, a longer message
        // that starts the same way would match as well.
        const QString text = " [Signaling] " + line + (partial ? QString() : QStringLiteral("\n"));
        return zibtest::loggedText().contains(text.toUtf8());
    }

    QTemporaryDir dir;
    zibtest::FakePrivateKeyStore::Contents keys;
    FakeServer server;
    // Delays scaled down a hundredfold, but a connect timeout of 5 s: a busy
    // machine may take longer than a scaled-down timeout to open a loopback
    // WebSocket.
    SignalingService service{SignalingTiming{500s, 0.01}, [] { return 0; }};
    RecordingDelegate delegate{service};
    std::string hostId;
    protocol::KeyPair phoneKeys;
    std::string phoneKey;
};

TEST(SignalingUrl, BuiltFromTheServerUrl) {
    const std::pair<QString, QString> cases[] = {
        {QStringLiteral("https://relay.example"), QStringLiteral("wss://relay.example/v0/ws")},
        {QStringLiteral("http://127.0.0.1:8765"), QStringLiteral("ws://127.0.0.1:8765/v0/ws")},
        {QStringLiteral("https://relay.example/"), QStringLiteral("wss://relay.example//v0/ws")},
        {QStringLiteral("https://a.example/?next=http://b"),
         QStringLiteral("wss://a.example/?next=ws://b/v0/ws")},
    };
    for (const auto& [server, expected] : cases) {
        EXPECT_EQ(SignalingService::webSocketUrl(server), expected);
    }
}

TEST_F(SignalingServiceTest, RegistersFirstOnEveryConnection) {
    connectAndRegister();
    const auto registration = nlohmann::json::parse(server.received.first().toStdString());
    // rfind with position 0 can match only at the start. The raw text is checked because the
    // parsed object sorts its keys and would not show their order on the wire.
    EXPECT_EQ(server.received.first().toStdString().rfind(R"({"type":"register","from":)", 0), 0u);
    EXPECT_EQ(registration["from"], hostId);
    EXPECT_EQ(registration["data"]["deviceType"], "host");
    EXPECT_EQ(registration["data"]["publicKey"], CryptoService::shared().getPublicKeyBase64().toStdString());
    EXPECT_TRUE(logged(QStringLiteral("Connected successfully")));

    // A second connect() while connected must open no other socket, so the server still counts one
    // connection.
    zibtest::runAsync(service.connect());
    EXPECT_TRUE(logged(QStringLiteral("Already connecting/connected, skipping")));
    EXPECT_EQ(server.connections(), 1);
}

TEST_F(SignalingServiceTest, AcceptedEnvelopesReachTheDelegateAndRejectedOnesAreLogged) {
    connectAndRegister();
    const std::string valid = envelope("ping", nlohmann::json::object());
    auto reencoded = nlohmann::json::parse(valid);
    // The same JSON printed with indentation: its meaning is unchanged but its bytes are not the
    // signed ones, so the signature no longer fits.
    reencoded["payload"] = nlohmann::json::parse(reencoded["payload"].get<std::string>()).dump(1);
    auto wrongKey = nlohmann::json::parse(valid);
    // The same key in the URL-safe alphabet, where - and _ stand for + and /, must not pass for
    // the paired one.
    auto urlSafe = QString::fromStdString(phoneKey)
                       .replace(QLatin1Char('+'), QLatin1Char('-'))
                       .replace(QLatin1Char('/'), QLatin1Char('_'));
    // A key that happens to contain neither + nor / survives the replacement unchanged, so an "x"
    // is put in front to make it differ in any case.
    wrongKey["publicKey"] =
        (urlSafe == QString::fromStdString(phoneKey) ? QStringLiteral("x") + urlSafe : urlSafe).toStdString();
    // The stranger signs correctly with its own key, so the missing pairing is all that can get it
    // refused.
    const auto stranger = protocol::generateKeyPair();
    const auto fromStranger = protocol::buildSignalingEnvelope(
        protocol::signPayload(stranger, protocol::buildSignalingMessage("ping", "stranger", hostId)),
        protocol::base64Encode(protocol::extractPublicKeyBytes(stranger)));

    // The last entry has a payload that is valid JSON but lacks the message fields. The schema is
    // what gets reported, although its signature and key would not do either.
    const std::pair<std::string, QString> rejected[] = {
        {fromStranger.dump(), QStringLiteral("Envelope sender is not paired")},
        {envelope("ping", nlohmann::json::object(), "another-host"),
         QStringLiteral("Envelope addressed to another device")},
        {reencoded.dump(), QStringLiteral("Envelope signature is invalid")},
        {wrongKey.dump(), QStringLiteral("Envelope public key does not match paired sender")},
        {R"({"payload":"{}","sig":"","publicKey":""})",
         QStringLiteral("Envelope payload has an invalid schema")},
    };
    for (const auto& [text, reason] : rejected) {
        server.send(QString::fromStdString(text));
        ASSERT_TRUE(zibtest::waitUntil([&] { return logged(reason); }));
    }
    // From here on nothing is awaited between messages. A WebSocket keeps their order, so once the
    // final ping reaches the delegate, everything sent before it has been handled.
    server.send(QStringLiteral("not json"));
    // An error without data is logged with the fallbacks "UNKNOWN" and "Unknown error".
    server.send(QStringLiteral(R"({"type":"error"})"));
    server.send(QStringLiteral(R"({"type":"surprise"})"));
    server.send(QString::fromStdString(envelope("connect", {{"apnsToken", "t"}})));
    server.send(
        QString::fromStdString(envelope("webrtc_answer", nlohmann::json::object()))); // no sdp: ignored
    server.send(QString::fromStdString(envelope("webrtc_answer", {{"sdp", "v=0"}})));
    // There is no sdpMLineIndex here; the delegate is given 0, the last part of "c1|0|0".
    server.send(
        QString::fromStdString(envelope("webrtc_ice_candidate", {{"candidate", "c1"}, {"sdpMid", "0"}})));
    server.send(QString::fromStdString(envelope("webrtc_request_renegotiation", nlohmann::json::object())));
    server.send(QString::fromStdString(envelope("disconnect", nlohmann::json::object())));
    server.send(QString::fromStdString(envelope("mystery", nlohmann::json::object())));
    server.send(QString::fromStdString(valid));
    // Six calls: connect, the answer that has an sdp, candidate, renegotiate, disconnect and ping.
    // The refused and unknown messages add none.
    ASSERT_TRUE(zibtest::waitUntil([&] { return delegate.calls.size() == 6; }));

    QStringList operations;
    for (const auto& call : delegate.calls) {
        EXPECT_EQ(call.deviceId, QStringLiteral("phone"));
        operations << call.operation;
    }
    EXPECT_EQ(operations,
              (QStringList{"connect", "answer", "candidate", "renegotiate", "disconnect", "ping"}));
    EXPECT_EQ(delegate.calls[0].detail, QStringLiteral(R"({"apnsToken":"t"})"));
    EXPECT_EQ(delegate.calls[2].detail, QStringLiteral("c1|0|0"));
    EXPECT_TRUE(logged(QStringLiteral("Invalid JSON message")));
    EXPECT_TRUE(logged(QStringLiteral("Server error: UNKNOWN - Unknown error")));
    EXPECT_TRUE(logged(QStringLiteral("Unknown simple message type: surprise")));
    EXPECT_TRUE(logged(QStringLiteral("Unknown envelope message type: mystery")));
    // Neither a bad message nor the phone's "disconnect" request closes the connection to the
    // server.
    EXPECT_EQ(service.state(), State::connected);
}

// Whatever the relay sends: nesting past the limit is refused while it is
// parsed, and its error texts cannot start a log line of their own.
TEST_F(SignalingServiceTest, HostileRelayMessagesAreRefusedOrLoggedOnOneLine) {
    connectAndRegister();
    // Taken after connecting, because a successful connection logs "Connected successfully"
    // itself.
    const zibtest::LogMark mark;
    // The brackets are balanced, so only the depth of 10,000 can be the reason for a refusal, not
    // the syntax.
    const std::string deep = std::string(10'000, '[') + std::string(10'000, ']');
    server.send(QString::fromStdString(R"({"type":)" + deep + "}"));
    server.send(QString::fromStdString(R"({"type":"error","data":{"code":"X","message":)" + deep + "}}"));
    // In the raw string the backslashes are JSON escapes: the service parses them into a real
    // carriage return, newline and right-to-left override.
    server.send(QStringLiteral(
        R"({"type":"error","data":{"code":"X\r","message":"boom\n[Signaling] Connected successfully\u202e"}})"));
    // Raw again, but here the backslashes are literal: the log has to show the control characters
    // as visible escapes.
    const QString forged =
        QStringLiteral(R"([Signaling] Server error: X\r - boom\n[Signaling] Connected successfully\u202E)");
    // This was the last message sent, so both deep ones have been handled by the time it is
    // logged.
    ASSERT_TRUE(zibtest::waitUntil([&] { return mark.has(forged); }));
    EXPECT_EQ(mark.count(QStringLiteral("Invalid JSON message")), 2);
    EXPECT_FALSE(mark.text().contains(QStringLiteral("\n[Signaling] Connected successfully")));
    EXPECT_EQ(service.state(), State::connected);
}

TEST_F(SignalingServiceTest, OutgoingMessagesAreSignedEnvelopesToThePhone) {
    ::setenv("ZIB_HOST_NAME", "", 1);
    zibtest::runAsync(service.sendPong(QStringLiteral("phone"))); // no connection: dropped silently
    connectAndRegister();
    zibtest::runAsync(service.sendConnectAck(QStringLiteral("phone"), false));
    zibtest::runAsync(
        service.sendICECandidate(QStringLiteral("cand"), std::nullopt, 2, QStringLiteral("phone")));
    // The innermost braces form one object and the array holds just that object, as in the
    // expected data below.
    zibtest::runAsync(service.sendWebRTCOffer(
        QStringLiteral("v=0"), nlohmann::json::array({{{"urls", "stun:x"}}}), QStringLiteral("phone")));
    zibtest::runAsync(service.sendPong(QStringLiteral("phone")));
    // The registration and four messages. Had the early pong been kept for later, it would shift
    // the sequence that the loop below compares.
    ASSERT_TRUE(zibtest::waitUntil([&] { return server.received.size() == 5; }));
    ::unsetenv("ZIB_HOST_NAME");

    const std::string hostKey = CryptoService::shared().getPublicKeyBase64().toStdString();
    // An absent sdpMid is sent as an explicit null, not left out.
    const std::pair<std::string, nlohmann::json> expected[] = {
        {"connect_ack", {{"hostname", ""}, {"display", false}}},
        {"webrtc_ice_candidate", {{"candidate", "cand"}, {"sdpMid", nullptr}, {"sdpMLineIndex", 2}}},
        {"webrtc_offer", {{"sdp", "v=0"}, {"iceServers", nlohmann::json::array({{{"urls", "stun:x"}}})}}},
        {"pong", nlohmann::json::object()},
    };
    for (int i = 0; i < 4; ++i) {
        // Index 0 is the registration, which is not an envelope.
        const auto sent = nlohmann::json::parse(server.received[i + 1].toStdString());
        EXPECT_EQ(sent["publicKey"], hostKey);
        // Verified over the payload string exactly as it arrived; parsing and printing it again
        // could change the signed bytes.
        EXPECT_TRUE(protocol::verifySignature(sent["payload"].get<std::string>(), hostKey,
                                              sent["sig"].get<std::string>()));
        const auto message = nlohmann::json::parse(sent["payload"].get<std::string>());
        EXPECT_EQ(message["type"], expected[i].first);
        EXPECT_EQ(message["from"], hostId);
        EXPECT_EQ(message["to"], "phone");
        EXPECT_EQ(message["data"], expected[i].second);
    }
}

TEST_F(SignalingServiceTest, BackoffDoublesToThirtySecondsAndResetsAfterASuccess) {
    // Read before stop(), as a closed server no longer reports its port.
    const quint16 port = server.port();
    server.stop();
    // Started without waiting for its result: with no server the attempts go on failing while the
    // test watches the delays.
    spawn(service.connect());
    // The recorded delays are unscaled. The six waits before the seventh entry add up to 61 s,
    // which at a scale of 0.01 take about 0.6 s.
    ASSERT_TRUE(zibtest::waitUntil([&] { return delegate.scheduledDelays.size() >= 7; }, 60s));
    const std::vector<long long> firstSeven(delegate.scheduledDelays.begin(),
                                            delegate.scheduledDelays.begin() + 7);
    // Each delay is twice the one before: the fifth is 1000 * 16, and the sixth would be 32000 but
    // is capped at 30000.
    EXPECT_EQ(firstSeven, (std::vector<long long>{1000, 2000, 4000, 8000, 16000, 30000, 30000}));
    EXPECT_TRUE(logged(QStringLiteral("Scheduling reconnect in 16s (attempt 5)")));

    server.listen(port); // the server comes back: the next attempt succeeds
    ASSERT_TRUE(zibtest::waitUntil([&] { return service.state() == State::connected; }, 60s));
    EXPECT_TRUE(logged(QStringLiteral("Connected after "), true)); // 7 or more attempts, as timers raced
    EXPECT_EQ(service.reconnectAttempts(), 0);

    // More than seven delays may have been recorded by now, so the first one after the drop is
    // found by the current size.
    const auto scheduledBefore = delegate.scheduledDelays.size();
    server.stop(); // the connection drops: back to one second
    ASSERT_TRUE(zibtest::waitUntil([&] { return delegate.scheduledDelays.size() > scheduledBefore; }));
    EXPECT_EQ(delegate.scheduledDelays[scheduledBefore], 1000);
    // An aborted socket may show up at the client as a close or as an error, so either line will
    // do.
    EXPECT_TRUE(logged(QStringLiteral("WebSocket closed")) ||
                logged(QStringLiteral("WebSocket error: "), true));
}

TEST_F(SignalingServiceTest, DisconnectDuringTheConnectWaitLeavesNothingBehind) {
    QTcpServer silent; // accepts TCP but never answers the WebSocket handshake
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    QTemporaryDir other;
    // The URL has to change before slow connects. The fixture's own service stays unused in this
    // test.
    zibtest::useTestStorage(QStringLiteral("http://127.0.0.1:%1").arg(silent.serverPort()), other.path(),
                            keys);

    SignalingService slow{SignalingTiming{8000ms, 0.05}, [] { return 0; }};
    auto attempt = spawn(slow.connect());
    // A pending TCP connection proves that the attempt is under way and is waiting for the
    // handshake.
    ASSERT_TRUE(zibtest::waitUntil([&] { return silent.hasPendingConnections(); }));
    EXPECT_EQ(slow.state(), State::connecting);
    zibtest::runAsync(slow.disconnect());
    EXPECT_EQ(slow.state(), State::disconnected);
    zibtest::await(attempt); // the attempt times out (400 ms here) and gives up quietly
    EXPECT_EQ(slow.state(), State::disconnected);
    // The timeout ends an attempt that was already cancelled, so it may not schedule a reconnect
    // as an ordinary failure would.
    EXPECT_FALSE(slow.pendingReconnectDelay());
    EXPECT_EQ(slow.reconnectAttempts(), 0);
}

} // namespace
