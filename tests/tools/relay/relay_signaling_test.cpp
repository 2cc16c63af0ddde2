// The relay's WebSocket endpoint, against the real zib-relay on loopback:
// registration, byte-for-byte routing of signed envelopes, the errors a
// sender gets, and the bounds on message size and send queue.

#include "protocol/envelope.h"
#include "tests/support/relay_process.h"
#include "tests/support/web_socket_client.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpSocket>
#include <gtest/gtest.h>
#include <memory>

namespace {

using namespace zib::protocol;
using nlohmann::json;
using zibtest::WebSocketClient;

const std::string kHost = "host-1";
const std::string kPhone = "phone-1";

class RelaySignalingTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(relay.start()) << relay.output().toStdString(); }
    // A clean exit: no crash, and no sanitizer finding in a sanitizer build.
    void TearDown() override { EXPECT_EQ(relay.stop(), 0) << relay.output().toStdString(); }

    // The envelope text phone signs for host, laid out as given.
    std::string envelopeText(const std::string& from, const std::string& to, json data = json::object()) {
        const SignedText signedText =
            signPayload(phoneKeys, buildSignalingMessage("connect", from, to, data));
        return buildSignalingEnvelope(signedText, base64Encode(extractPublicKeyBytes(phoneKeys))).dump();
    }

    // The error a client received next: {"code", "message"}.
    static json nextError(WebSocketClient& client) {
        const auto message = client.nextJson();
        if (!message || (*message)["type"] != "error") {
            return json();
        }
        return (*message)["data"];
    }

    // The envelope sender sends is the next message recipient gets, unchanged.
    ::testing::AssertionResult routes(WebSocketClient& sender, WebSocketClient& recipient,
                                      const std::string& envelope) {
        sender.sendText(QByteArray::fromStdString(envelope));
        const auto delivered = recipient.next();
        if (!delivered) {
            return ::testing::AssertionFailure() << "nothing arrived";
        }
        if (delivered->bytes.toStdString() != envelope) {
            return ::testing::AssertionFailure()
                   << "arrived changed or out of turn: " << delivered->bytes.left(200).toStdString();
        }
        return ::testing::AssertionSuccess();
    }

    zibtest::RelayProcess relay;
    KeyPair phoneKeys = generateKeyPair(Bytes(kSeedBytes, 7));
};

TEST_F(RelaySignalingTest, RegisterIsAcknowledgedOnEitherPathForm) {
    // A server address ending in a slash gives the host "//v0/ws".
    for (const QString& path : {QStringLiteral("/v0/ws"), QStringLiteral("//v0/ws")}) {
        QUrl url = relay.webSocketUrl();
        url.setPath(path);
        WebSocketClient client;
        ASSERT_TRUE(client.open(url)) << path.toStdString();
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
    const std::string spaced = "{ \"sig\" : " + parsed["sig"].dump() +
                               ",\n \"publicKey\":" + parsed["publicKey"].dump() +
                               ", \"payload\":" + parsed["payload"].dump() + ",\"x\":1.50}";
    phone.sendText(QByteArray::fromStdString(spaced));
    const auto text = host.next();
    ASSERT_TRUE(text);
    EXPECT_FALSE(text->binary);
    EXPECT_EQ(text->bytes.toStdString(), spaced);

    // The signature still holds at the far end.
    const auto accepted = authenticateSignalingEnvelope(
        json::parse(text->bytes.toStdString()),
        [&](const std::string&) { return std::optional(parsed["publicKey"].get<std::string>()); }, kHost,
        [](const std::string& reason) { ADD_FAILURE() << reason; },
        [](const std::string& payload, const std::string& sig, const std::string& key) {
            return verifySignature(payload, key, sig);
        });
    EXPECT_TRUE(accepted);

    // A binary message travels as binary, unchanged.
    phone.socket.sendBinaryMessage(QByteArray::fromStdString(signedEnvelope));
    const auto binary = host.next();
    ASSERT_TRUE(binary);
    EXPECT_TRUE(binary->binary);
    EXPECT_EQ(binary->bytes.toStdString(), signedEnvelope);
    EXPECT_EQ(phone.pending(), 0u); // no error for the sender
}

TEST_F(RelaySignalingTest, RefusedMessagesGetAnErrorAndKeepTheConnection) {
    WebSocketClient host;
    ASSERT_TRUE(host.connectAs(relay.webSocketUrl(), kHost, "host"));
    struct Case {
        const char* name;
        bool registered;
        std::string message;
        const char* code;
    };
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
    };
    for (const Case& c : cases) {
        WebSocketClient phone;
        ASSERT_TRUE(c.registered ? phone.connectAs(relay.webSocketUrl(), kPhone)
                                 : phone.open(relay.webSocketUrl()))
            << c.name;
        phone.sendText(QByteArray::fromStdString(c.message));
        EXPECT_EQ(nextError(phone).value("code", ""), c.code) << c.name;

        // Still connected: it can register and reach the host.
        if (!c.registered) {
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
    ASSERT_TRUE(newer.connectAs(relay.webSocketUrl(), kHost, "host"));
    EXPECT_TRUE(older.waitClosed());
    EXPECT_EQ(older.socket.closeCode(), QWebSocketProtocol::CloseCodeNormal);

    ASSERT_TRUE(phone.connectAs(relay.webSocketUrl(), kPhone));
    EXPECT_TRUE(routes(phone, newer, envelopeText(kPhone, kHost)));
}

TEST_F(RelaySignalingTest, MessagesUpToOneMebibytePassAndLargerOnesCloseTheConnection) {
    WebSocketClient host, phone;
    ASSERT_TRUE(host.connectAs(relay.webSocketUrl(), kHost, "host"));
    ASSERT_TRUE(phone.connectAs(relay.webSocketUrl(), kPhone));

    const std::string large = envelopeText(kPhone, kHost, {{"sdp", std::string(1000 * 1024, 'v')}});
    ASSERT_LE(large.size(), 1024u * 1024u);
    EXPECT_TRUE(routes(phone, host, large));

    phone.sendText(QByteArray(1024 * 1024 + 1, 'x'));
    EXPECT_TRUE(phone.waitClosed());
    EXPECT_EQ(phone.socket.closeCode(), QWebSocketProtocol::CloseCodeTooMuchData);
}

// A client that registers and then reads nothing: its own socket buffer is one
// byte, so everything sent to it piles up in the kernel and then in the relay.
struct StalledClient {
    bool connect(const QUrl& url, const QByteArray& deviceId) {
        socket.setReadBufferSize(1);
        socket.connectToHost(url.host(), static_cast<quint16>(url.port()));
        socket.write("GET /v0/ws HTTP/1.1\r\nHost: " + url.authority().toUtf8() +
                     "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        if (!zibtest::waitUntil([this] { return socket.bytesAvailable() > 0; })) {
            return false; // no handshake answer
        }
        // One masked text frame; a zero mask key leaves the payload as it is.
        const QByteArray message = R"({"type":"register","from":")" + deviceId + R"("})";
        socket.write(QByteArray("\x81", 1) + static_cast<char>(0x80 | message.size()) + QByteArray(4, '\0') +
                     message);
        return true;
    }
    QTcpSocket socket;
};

TEST_F(RelaySignalingTest, AClientThatStopsReadingIsDropped) {
    StalledClient stalled;
    ASSERT_TRUE(stalled.connect(relay.webSocketUrl(), "stalled-1"));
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
    for (int i = 0; i < 256 && !relay.output().contains(dropped); ++i) {
        phone.sendText(envelope);
        ASSERT_TRUE(zibtest::waitUntil([&] { return phone.socket.bytesToWrite() == 0; }));
    }
    EXPECT_TRUE(relay.waitForOutput(dropped));
    json error;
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
    WebSocketClient host;
    ASSERT_TRUE(host.connectAs(relay.webSocketUrl(), kHost, "host"));
    QNetworkAccessManager network;
    std::unique_ptr<QNetworkReply> pairing(network.get(QNetworkRequest(
        relay.baseUrl().resolved(QUrl(QStringLiteral("/v0/pairing/ABCDEF?pubkey=k&device_id=host-2"))))));
    ASSERT_TRUE(relay.waitForOutput(QStringLiteral("Host host-2 is waiting")));

    EXPECT_EQ(relay.stop(), 0);
    EXPECT_TRUE(relay.output().contains(QStringLiteral("[Relay] Stopping")));
    EXPECT_TRUE(host.waitClosed());
    EXPECT_EQ(host.socket.closeCode(), QWebSocketProtocol::CloseCodeGoingAway);
    ASSERT_TRUE(zibtest::waitUntil([&] { return pairing->isFinished(); }));
    EXPECT_EQ(pairing->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 503);
}

} // namespace
