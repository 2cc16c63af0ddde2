// The relay's WebSocket endpoint, against the real zib-relay on loopback:
// registration, byte-for-byte routing of signed envelopes, the errors a
// sender gets, proof of key possession against takeover, the bounds on
// message size, send queues and JSON depth, and the escaping of log lines.

#include "protocol/bounded_json.h"
#include "protocol/envelope.h"
#include "protocol/relay_proof.h"
#include "tests/support/relay_process.h"
#include "tests/support/web_socket_client.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpSocket>
#include <functional>
#include <gtest/gtest.h>
#include <memory>

namespace {

// Arrays nested depth levels deep.
std::string nested(int depth) {
    // nested(2) gives "[[]]".
    return std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']');
}

using namespace zib::protocol;
using nlohmann::json;
using zibtest::WebSocketClient;

// These ids also stand written out in the JSON cases and the expected log lines below, so changing
// one here means changing it there too.
const std::string kHost = "host-1";
const std::string kPhone = "phone-1";

// Each test runs against a relay process of its own, so an id registered in one test is free in
// the next.
class RelaySignalingTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(relay.start()) << relay.output().toStdString(); }
    // A clean exit: no crash, and no sanitizer finding in a sanitizer build.
    void TearDown() override { EXPECT_EQ(relay.stop(), 0) << relay.output().toStdString(); }

    // The envelope text phone signs for host, laid out as given.
    std::string envelopeText(const std::string& from, const std::string& to, json data = json::object()) {
        // The phone's key signs whatever sender is named. That lets a test build an envelope
        // claiming to be from the host, which the relay refuses by comparing the sender with the
        // connection's registered id.
        const SignedText signedText =
            signPayload(phoneKeys, buildSignalingMessage("connect", from, to, data));
        return buildSignalingEnvelope(signedText, base64Encode(extractPublicKeyBytes(phoneKeys))).dump();
    }

    // The error a client received next: {"code", "message"}.
    static json nextError(WebSocketClient& client) {
        // Gives null when nothing arrives or the next message is of another type; that message is
        // used up all the same.
        const auto message = client.nextJson();
        if (!message || (*message)["type"] != "error") {
            return json();
        }
        return (*message)["data"];
    }

    // The envelope sender sends is the next message recipient gets, unchanged.
    ::testing::AssertionResult routes(WebSocketClient& sender, WebSocketClient& recipient,
                                      const std::string& envelope) {
        // The recipient's queue must be empty beforehand, since the next message is taken to be
        // this one. For the same reason a success also shows that nothing unexpected reached the
        // recipient earlier.
        sender.sendText(QByteArray::fromStdString(envelope));
        const auto delivered = recipient.next();
        if (!delivered) {
            return ::testing::AssertionFailure() << "nothing arrived";
        }
        // Bytes are compared, not parsed JSON, so a change in spacing or key order counts as a
        // failure.
        if (delivered->bytes.toStdString() != envelope) {
            // Cut to 200 bytes because some tests send envelopes of about a megabyte.
            return ::testing::AssertionFailure()
                   << "arrived changed or out of turn: " << delivered->bytes.left(200).toStdString();
        }
        return ::testing::AssertionSuccess();
    }

    // Registers client as deviceId with keys' public key and a proof signed by
    // signer over challenge (by default: keys, over client's own challenge).
    static void registerWithProof(WebSocketClient& client, const std::string& deviceId, const KeyPair& keys,
                                  const KeyPair* signer = nullptr, const std::string* challenge = nullptr) {
        // The signed text joins the challenge and the device id, so a proof fits one connection
        // and one id. With the default challenge the client must have received its own first: call
        // waitForChallenge() before this.
        const auto signature = signDetached(
            signer ? *signer : keys, relayProofText(challenge ? *challenge : client.challenge, deviceId));
        // The public key sent is that of keys even when another signer is given, which is how a
        // test claims a key it does not hold.
        client.send(json(buildRegisterMessage(deviceId, "host", base64Encode(extractPublicKeyBytes(keys)),
                                              base64Encode(signature.data(), signature.size()))));
    }

    zibtest::RelayProcess relay;
    // Fixed seeds give the same keys in every run, and different fill bytes give different keys.
    // The takeover test adds a third pair from the byte 3.
    KeyPair phoneKeys = generateKeyPair(Bytes(kSeedBytes, 7));
    KeyPair hostKeys = generateKeyPair(Bytes(kSeedBytes, 9));
};

TEST_F(RelaySignalingTest, RegisterIsAcknowledgedOnEitherPathForm) {
    // A server address ending in a slash gives the host "//v0/ws".
    for (const QString& path : {QStringLiteral("/v0/ws"), QStringLiteral("//v0/ws")}) {
        QUrl url = relay.webSocketUrl();
        // Only the path changes; host and port stay those of the running relay.
        url.setPath(path);
        WebSocketClient client;
        ASSERT_TRUE(client.open(url)) << path.toStdString();
        // A public key without a proof is accepted, but the acknowledgement then has no "proven"
        // entry, as the exact comparison below requires.
        client.send({{"type", "register"},
                     {"from", kHost},
                     {"data", {{"deviceType", "host"}, {"publicKey", "a2V5"}}}});
        EXPECT_EQ(client.nextJson(), (json{{"type", "register_ack"}, {"data", {{"deviceId", kHost}}}}));
    }
    EXPECT_TRUE(relay.output().contains(QStringLiteral("[Signaling] Registered host-1 (host)")));
}

TEST_F(RelaySignalingTest, EnvelopesArriveByteForByte) {
    WebSocketClient host, phone;
    ASSERT_TRUE(host.connectAs(relay.webSocketUrl(), kHost, "host"));
    ASSERT_TRUE(phone.connectAs(relay.webSocketUrl(), kPhone));

    // Whitespace, key order and escapes a re-encoding relay would change.
    const std::string signedEnvelope = envelopeText(kPhone, kHost, {{"name", "Zo\u00eb \u2713 \U0001F600"}});
    const json parsed = json::parse(signedEnvelope);
    // The same three fields in a different layout. The signature covers the text held in payload,
    // not the object around it, so it stays valid. The extra 1.50 would come out as 1.5 from a
    // relay that parsed and rewrote the message.
    const std::string spaced = "{ \"sig\" : " + parsed["sig"].dump() +
                               ",\n \"publicKey\":" + parsed["publicKey"].dump() +
                               ", \"payload\":" + parsed["payload"].dump() + ",\"x\":1.50}";
    phone.sendText(QByteArray::fromStdString(spaced));
    const auto text = host.next();
    ASSERT_TRUE(text);
    // The frame type must survive too: text stays text here, and the binary message further down
    // stays binary.
    EXPECT_FALSE(text->binary);
    EXPECT_EQ(text->bytes.toStdString(), spaced);

    // The signature still holds at the far end.
    const auto accepted = authenticateSignalingEnvelope(
        json::parse(text->bytes.toStdString()),
        [&](const std::string&) { return std::optional(parsed["publicKey"].get<std::string>()); }, kHost,
        [](const std::string& reason) { ADD_FAILURE() << reason; },
        [](const std::string& payload, const std::string& sig, const std::string& key) {
            // The two functions order their arguments differently: the callback receives the
            // signature before the key, verifySignature takes the key first.
            return verifySignature(payload, key, sig);
        });
    EXPECT_TRUE(accepted);

    // A binary message travels as binary, unchanged.
    phone.socket.sendBinaryMessage(QByteArray::fromStdString(signedEnvelope));
    const auto binary = host.next();
    ASSERT_TRUE(binary);
    EXPECT_TRUE(binary->binary);
    EXPECT_EQ(binary->bytes.toStdString(), signedEnvelope);
    // Checked after both deliveries, so it covers the text and the binary message alike.
    EXPECT_EQ(phone.pending(), 0u); // no error for the sender
}

TEST_F(RelaySignalingTest, RefusedMessagesGetAnErrorAndKeepTheConnection) {
    WebSocketClient host;
    ASSERT_TRUE(host.connectAs(relay.webSocketUrl(), kHost, "host"));
    // The registered flag decides whether the phone registers before it sends the message or only
    // opens the connection.
    struct Case {
        const char* name;
        bool registered;
        std::string message;
        const char* code;
    };
    // An envelope's payload is JSON text inside a JSON string, so it can fail on its own: "[1]" is
    // valid JSON but no object. The same split shows in the depth cases. Deep nesting in the
    // message itself gives invalid_message; in the payload case the outer object is shallow and
    // the inner text has its object plus kMaxJsonDepth arrays, one level too many, which gives
    // invalid_envelope.
    const std::vector<Case> cases = {
        {"envelope before register", false, envelopeText(kPhone, kHost), "not_registered"},
        {"other message before register", false, R"({"type":"ping"})", "not_registered"},
        {"not JSON", false, "hello", "invalid_message"},
        {"not an object", true, R"(["register"])", "invalid_message"},
        {"register without from", false, R"({"type":"register","data":{}})", "invalid_register"},
        {"register with an empty id", false, R"({"type":"register","from":""})", "invalid_register"},
        {"register as someone else", true, R"({"type":"register","from":"other"})", "already_registered"},
        {"unknown simple type", true, R"({"type":"ping","from":"phone-1"})", "unsupported_type"},
        {"payload not an object", true, R"({"payload":"[1]","sig":"","publicKey":""})", "invalid_envelope"},
        {"payload without to", true, R"({"payload":"{\"from\":\"phone-1\"}"})", "invalid_envelope"},
        {"offline recipient", true, envelopeText(kPhone, "nobody"), "recipient_offline"},
        {"spoofed sender", true, envelopeText(kHost, kHost), "sender_mismatch"},
        {"nested past the depth bound", true,
         R"({"type":"x","data":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
         "invalid_message"},
        {"payload nested past the depth bound", true,
         json{{"payload",
               R"({"from":"phone-1","to":"host-1","data":)" + nested(zib::protocol::kMaxJsonDepth) + "}"}}
             .dump(),
         "invalid_envelope"},
        {"proof that is not a text", false,
         R"({"type":"register","from":"phone-1","data":{"publicKey":"a2V5","proof":{}}})", "invalid_proof"},
    };
    // A new connection for each case, so an error left over from one cannot be taken for the
    // answer to the next.
    for (const Case& c : cases) {
        WebSocketClient phone;
        ASSERT_TRUE(c.registered ? phone.connectAs(relay.webSocketUrl(), kPhone)
                                 : phone.open(relay.webSocketUrl()))
            << c.name;
        phone.sendText(QByteArray::fromStdString(c.message));
        EXPECT_EQ(nextError(phone).value("code", ""), c.code) << c.name;

        // Still connected: it can register and reach the host.
        if (!c.registered) {
            // Sent on the very connection that was just refused. No data object is needed for a
            // registration without proof.
            phone.send({{"type", "register"}, {"from", kPhone}});
            ASSERT_EQ(phone.nextJson().value_or(json())["type"], "register_ack") << c.name;
        }
        EXPECT_TRUE(routes(phone, host, envelopeText(kPhone, kHost)))
            << c.name; // nothing refused got through
    }
}

TEST_F(RelaySignalingTest, ANewerRegistrationReplacesTheOlderConnection) {
    WebSocketClient older, newer, phone;
    ASSERT_TRUE(older.connectAs(relay.webSocketUrl(), kHost, "host"));
    // Neither registration carries a proof, so the later one wins. The tests further down cover
    // ids whose key was proven.
    ASSERT_TRUE(newer.connectAs(relay.webSocketUrl(), kHost, "host"));
    EXPECT_TRUE(older.waitClosed());
    // A normal close tells the replaced client apart from one closed for an oversized message or
    // because the relay is stopping; those tests expect other codes.
    EXPECT_EQ(older.socket.closeCode(), QWebSocketProtocol::CloseCodeNormal);

    ASSERT_TRUE(phone.connectAs(relay.webSocketUrl(), kPhone));
    EXPECT_TRUE(routes(phone, newer, envelopeText(kPhone, kHost)));
}

TEST_F(RelaySignalingTest, EveryConnectionGetsItsOwnChallengeFirst) {
    WebSocketClient first, second;
    ASSERT_TRUE(first.open(relay.webSocketUrl()));
    ASSERT_TRUE(second.open(relay.webSocketUrl()));
    ASSERT_TRUE(first.waitForChallenge());
    ASSERT_TRUE(second.waitForChallenge());
    // Fresh challenges are what make a proof worthless on any other connection; the replay case in
    // the next test depends on this.
    EXPECT_NE(first.challenge, second.challenge);
    // Text that is not valid base64 counts as zero bytes and fails the comparison.
    EXPECT_EQ(base64Decode(first.challenge).value_or(Bytes()).size(), kRelayChallengeBytes);
}

TEST_F(RelaySignalingTest, AProvenRegistrationIsNotTakenWithoutAProofOfTheSameKey) {
    WebSocketClient host, phone;
    ASSERT_TRUE(host.open(relay.webSocketUrl()));
    ASSERT_TRUE(host.waitForChallenge());
    registerWithProof(host, kHost, hostKeys);
    // The "proven" entry confirms that the relay checked the signature. From here on the id is
    // bound to this key for as long as the registration stands.
    EXPECT_EQ(host.nextJson(),
              (json{{"type", "register_ack"}, {"data", {{"deviceId", kHost}, {"proven", true}}}}));
    ASSERT_TRUE(phone.connectAs(relay.webSocketUrl(), kPhone));

    // What an attacker can do: claim the id bare, prove another key, replay
    // the host's proof seen on its connection, or pass off a signature the
    // host made for an envelope.
    const KeyPair otherKeys = generateKeyPair(Bytes(kSeedBytes, 3));
    // The replay case signs this challenge on a connection that was given a different one, so the
    // right key and the right id are still not enough.
    const std::string hostChallenge = host.challenge;
    // A genuine signature by the host's key, but over an envelope's payload and not over the proof
    // text for a challenge.
    const SignedText hostEnvelope = signPayload(hostKeys, buildSignalingMessage("pong", kHost, kPhone));
    // Each registerAs sends one register message on a connection that is open and already has its
    // challenge.
    struct Attempt {
        const char* name;
        std::function<void(WebSocketClient&)> registerAs;
        const char* code;
    };
    // The two codes separate two reasons. With id_proven the registration would be acceptable for
    // a free id, but this one belongs to a different key. With invalid_proof the signature does
    // not match the claimed key and this connection's challenge, as when the host's public key
    // comes with a signature by otherKeys.
    const std::vector<Attempt> attempts = {
        {"no proof",
         [](WebSocketClient& c) {
             c.send({{"type", "register"}, {"from", kHost}, {"data", {{"deviceType", "host"}}}});
         },
         "id_proven"},
        {"proof of another key", [&](WebSocketClient& c) { registerWithProof(c, kHost, otherKeys); },
         "id_proven"},
        {"replayed proof",
         [&](WebSocketClient& c) { registerWithProof(c, kHost, hostKeys, &hostKeys, &hostChallenge); },
         "invalid_proof"},
        {"envelope signature as proof",
         [&](WebSocketClient& c) {
             c.send(json(buildRegisterMessage(kHost, "host", base64Encode(extractPublicKeyBytes(hostKeys)),
                                              hostEnvelope.signature)));
         },
         "invalid_proof"},
        {"key signed by another",
         [&](WebSocketClient& c) { registerWithProof(c, kHost, hostKeys, &otherKeys); }, "invalid_proof"},
    };
    for (const Attempt& attempt : attempts) {
        WebSocketClient attacker;
        ASSERT_TRUE(attacker.open(relay.webSocketUrl())) << attempt.name;
        ASSERT_TRUE(attacker.waitForChallenge()) << attempt.name;
        attempt.registerAs(attacker);
        EXPECT_EQ(nextError(attacker).value("code", ""), attempt.code) << attempt.name;
        // The phone's envelope still reaches the original host, so the refused attempt did not
        // take over the id even for a moment.
        EXPECT_TRUE(routes(phone, host, envelopeText(kPhone, kHost))) << attempt.name;
        // Nothing more than the error arrived on the refused connection, in particular not the
        // envelope just routed.
        EXPECT_EQ(attacker.pending(), 0u) << attempt.name;
    }

    // The same key, proven on a new connection, takes over: the host reconnecting.
    WebSocketClient returning;
    ASSERT_TRUE(returning.open(relay.webSocketUrl()));
    ASSERT_TRUE(returning.waitForChallenge());
    // Signs the new connection's own challenge with the host's key, which is what the replayed
    // proof above could not do.
    registerWithProof(returning, kHost, hostKeys);
    EXPECT_EQ(returning.nextJson().value_or(json())["type"], "register_ack");
    // The older connection is closed although its key was proven too: among proofs of the same key
    // the newest wins.
    EXPECT_TRUE(host.waitClosed());
    EXPECT_TRUE(routes(phone, returning, envelopeText(kPhone, kHost)));
    EXPECT_TRUE(relay.output().contains(QStringLiteral("Registered host-1 (host), key proven")));
}

TEST_F(RelaySignalingTest, AProvenRegistrationTakesTheIdFromAnUnprovenOne) {
    WebSocketClient squatter, host, phone;
    ASSERT_TRUE(squatter.connectAs(relay.webSocketUrl(), kHost, "host"));
    ASSERT_TRUE(host.open(relay.webSocketUrl()));
    ASSERT_TRUE(host.waitForChallenge());
    // Being first does not protect an id that was registered without a proof; the proven
    // registration closes the earlier connection.
    registerWithProof(host, kHost, hostKeys);
    EXPECT_EQ(host.nextJson().value_or(json())["type"], "register_ack");
    EXPECT_TRUE(squatter.waitClosed());
    ASSERT_TRUE(phone.connectAs(relay.webSocketUrl(), kPhone));
    EXPECT_TRUE(routes(phone, host, envelopeText(kPhone, kHost)));
}

TEST_F(RelaySignalingTest, ClientTextIsEscapedInLogLines) {
    // A newline would start a forged line; a right-to-left override would
    // reorder what a terminal shows; "%2" would be filled in by a careless
    // format.
    const std::string id = "evil\n2025-01-01T00:00:00.000 [Relay] Stopping\u202e%2";
    WebSocketClient client;
    ASSERT_TRUE(client.connectAs(relay.webSocketUrl(), id));
    // Closing makes the relay log the id a second time, so escaping is checked in the registration
    // line and in the closing line.
    client.socket.close();
    ASSERT_TRUE(relay.waitForOutput(QStringLiteral("WebSocket closed: evil")));
    // Taken after the closing line has appeared, so this one copy holds both lines.
    const QString output = relay.output();
    EXPECT_TRUE(output.contains(
        QStringLiteral("Registered evil\\u000a2025-01-01T00:00:00.000 [Relay] Stopping\\u202e%2 (phone)")))
        << output.toStdString();
    // The id's text does occur in the output, but must not follow a real line break, where it
    // would read as an entry of its own.
    EXPECT_FALSE(output.contains(QStringLiteral("\n2025-01-01T00:00:00.000 [Relay] Stopping")));
    EXPECT_FALSE(output.contains(QChar(0x202e)));
    // The match stops after the address because the client's port differs from run to run.
    EXPECT_TRUE(output.contains(QStringLiteral(
        "WebSocket closed: evil\\u000a2025-01-01T00:00:00.000 [Relay] Stopping\\u202e%2 (127.0.0.1:")));
}

TEST_F(RelaySignalingTest, MessagesUpToOneMebibytePassAndLargerOnesCloseTheConnection) {
    WebSocketClient host, phone;
    ASSERT_TRUE(host.connectAs(relay.webSocketUrl(), kHost, "host"));
    ASSERT_TRUE(phone.connectAs(relay.webSocketUrl(), kPhone));

    // The data alone is 1000 * 1024 = 1,024,000 bytes and the bound is 1,048,576, which leaves
    // 24,576 bytes for the envelope around it. The letter needs no escaping in JSON, so the data
    // does not grow when it is packed twice.
    const std::string large = envelopeText(kPhone, kHost, {{"sdp", std::string(1000 * 1024, 'v')}});
    // If the envelope's wrapping ever outgrew that margin, the test would stop here instead of
    // looking like a routing failure.
    ASSERT_LE(large.size(), 1024u * 1024u);
    EXPECT_TRUE(routes(phone, host, large));

    // One byte over the bound. The text is no JSON either, but the close code shows that the size
    // decided: invalid JSON gets an error and keeps its connection.
    phone.sendText(QByteArray(1024 * 1024 + 1, 'x'));
    EXPECT_TRUE(phone.waitClosed());
    EXPECT_EQ(phone.socket.closeCode(), QWebSocketProtocol::CloseCodeTooMuchData);
}

// A client that registers and then reads nothing: its own socket buffer is one
// byte, so everything sent to it piles up in the kernel and then in the relay.
struct StalledClient {
    // Does the WebSocket handshake and the registration by hand on a plain TCP socket, since a
    // real WebSocket client would keep reading. True means only that the register frame was
    // written; the caller finds out from the relay's log whether it was accepted.
    bool connect(const QUrl& url, const QByteArray& deviceId) {
        // Set before connecting, so that no more than one byte is ever taken from the kernel.
        socket.setReadBufferSize(1);
        socket.connectToHost(url.host(), static_cast<quint16>(url.port()));
        socket.write("GET /v0/ws HTTP/1.1\r\nHost: " + url.authority().toUtf8() +
                     "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        // One byte of the answer is enough to know that the relay has replied. It is never read
        // out, so the buffer stays full from here on.
        if (!zibtest::waitUntil([this] { return socket.bytesAvailable() > 0; })) {
            return false; // no handshake answer
        }
        // One masked text frame; a zero mask key leaves the payload as it is.
        const QByteArray message = R"({"type":"register","from":")" + deviceId + R"("})";
        // The first byte marks a final text frame. The second holds the mask bit, which clients
        // must set, and the length: for "stalled-1" the message has 38 bytes, giving 0x80 | 38 =
        // 0xA6. This short form reaches to 125 bytes, so the device id can have at most 96.
        socket.write(QByteArray("\x81", 1) + static_cast<char>(0x80 | message.size()) + QByteArray(4, '\0') +
                     message);
        return true;
    }
    // A member, so the connection stays open for as long as the struct lives.
    QTcpSocket socket;
};

TEST_F(RelaySignalingTest, AClientThatStopsReadingIsDropped) {
    StalledClient stalled;
    ASSERT_TRUE(stalled.connect(relay.webSocketUrl(), "stalled-1"));
    // Without this wait the phone's first envelopes could find the id not yet registered and be
    // answered with recipient_offline for the wrong reason.
    ASSERT_TRUE(relay.waitForOutput(QStringLiteral("Registered stalled-1")));
    WebSocketClient phone, host;
    ASSERT_TRUE(phone.connectAs(relay.webSocketUrl(), kPhone));
    ASSERT_TRUE(host.connectAs(relay.webSocketUrl(), kHost, "host"));

    // Message after message until the relay gives up on the stalled client
    // (its queue bound plus the socket buffers); each one is out of the
    // phone's socket before the next.
    const QString dropped = QStringLiteral("Dropping stalled-1");
    const QByteArray envelope = QByteArray::fromStdString(
        envelopeText(kPhone, "stalled-1", {{"sdp", std::string(1000 * 1024, 'v')}}));
    // The limit ends the loop if the relay never drops the client: 256 envelopes of 1000 KiB and
    // more come to at least 250 MiB.
    for (int i = 0; i < 256 && !relay.output().contains(dropped); ++i) {
        phone.sendText(envelope);
        // Keeps the backlog on the relay's side; otherwise the envelopes could gather in the
        // phone's own socket without putting any load on the stalled connection.
        ASSERT_TRUE(zibtest::waitUntil([&] { return phone.socket.bytesToWrite() == 0; }));
    }
    EXPECT_TRUE(relay.waitForOutput(dropped));
    json error;
    // Skips messages of other types and stops at the first error, or when nothing more arrives.
    // Further errors may stay in the phone's queue, which does no harm because routes() reads from
    // the host's.
    while (const auto message = phone.nextJson()) {
        if ((*message)["type"] == "error") {
            error = (*message)["data"];
            break;
        }
    }
    EXPECT_EQ(error.value("code", ""), "recipient_offline");

    // The relay itself carries on.
    EXPECT_TRUE(routes(phone, host, envelopeText(kPhone, kHost)));
}

TEST_F(RelaySignalingTest, StopsCleanlyOnSigtermWithClientsConnected) {
    // Two kinds of open connection are held at the moment of stopping: a registered WebSocket
    // client and a pairing request that is still waiting.
    WebSocketClient host;
    ASSERT_TRUE(host.connectAs(relay.webSocketUrl(), kHost, "host"));
    QNetworkAccessManager network;
    // Declared after the manager and therefore destroyed before it. In the opposite order the
    // manager would delete the reply as its child and the pointer would delete it again.
    std::unique_ptr<QNetworkReply> pairing(network.get(QNetworkRequest(
        relay.baseUrl().resolved(QUrl(QStringLiteral("/v0/pairing/ABCDEF?pubkey=k&device_id=host-2"))))));
    // The request must already be held by the relay when it stops, or the 503 below would not be
    // about a waiting host.
    ASSERT_TRUE(relay.waitForOutput(QStringLiteral("Host host-2 is waiting")));

    // TearDown calls stop() once more, so it has to give 0 again for a relay that has already
    // ended.
    EXPECT_EQ(relay.stop(), 0);
    EXPECT_TRUE(relay.output().contains(QStringLiteral("[Relay] Stopping")));
    EXPECT_TRUE(host.waitClosed());
    EXPECT_EQ(host.socket.closeCode(), QWebSocketProtocol::CloseCodeGoingAway);
    ASSERT_TRUE(zibtest::waitUntil([&] { return pairing->isFinished(); }));
    // The waiting host gets a proper answer before the relay exits. A connection that was simply
    // cut would carry no status and give 0 here.
    EXPECT_EQ(pairing->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 503);
}

} // namespace
