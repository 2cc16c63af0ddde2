// The relay's defences against floods, against the real zib-relay on
// loopback: connection caps in total and per source address, WebSockets that
// never register, and WebSocket upgrades from web pages. Floods come from 127.0.0.2 and the legitimate
// clients from 127.0.0.1, both on the loopback interface; every loop is bounded.

#include "protocol/envelope.h"
#include "tests/support/relay_process.h"
#include "tests/support/web_socket_client.h"

#include <QTcpSocket>
#include <gtest/gtest.h>
#include <memory>
#include <sys/resource.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace zib::protocol;
using nlohmann::json;
using zibtest::WebSocketClient;

const QHostAddress kFloodSource(QStringLiteral("127.0.0.2"));

// Plain TCP connections from the flood's source that send nothing.
class Flood {
public:
    Flood(quint16 port, int count) {
        for (int i = 0; i < count; ++i) {
            auto socket = std::make_unique<QTcpSocket>();
            socket->bind(kFloodSource);
            socket->connectToHost(QHostAddress::LocalHost, port);
            _sockets.push_back(std::move(socket));
        }
    }

    int closedByRelay() const {
        int closed = 0;
        for (const auto& socket : _sockets) {
            closed += socket->state() == QAbstractSocket::UnconnectedState ? 1 : 0;
        }
        return closed;
    }

    void end() { _sockets.clear(); }

private:
    std::vector<std::unique_ptr<QTcpSocket>> _sockets;
};

// The HTTP status the relay answers a request from source with; 0 for none.
int statusFrom(const QHostAddress& source, quint16 port) {
    QTcpSocket socket;
    socket.bind(source);
    socket.connectToHost(QHostAddress::LocalHost, port);
    socket.write("GET /nothing HTTP/1.1\r\nHost: relay\r\n\r\n");
    QByteArray answer;
    (void)zibtest::waitUntil([&] {
        answer += socket.readAll();
        return socket.state() == QAbstractSocket::UnconnectedState;
    });
    return answer.startsWith("HTTP/1.1 ") ? answer.mid(9, 3).toInt() : 0;
}

// Two legitimate clients register and one reaches the other.
::testing::AssertionResult servesClients(const zibtest::RelayProcess& relay) {
    WebSocketClient host, phone;
    if (!host.connectAs(relay.webSocketUrl(), "host-1", "host") ||
        !phone.connectAs(relay.webSocketUrl(), "phone-1")) {
        return ::testing::AssertionFailure() << "could not register";
    }
    const KeyPair keys = generateKeyPair();
    const std::string envelope =
        buildSignalingEnvelope(signPayload(keys, buildSignalingMessage("ping", "phone-1", "host-1")),
                               base64Encode(extractPublicKeyBytes(keys)))
            .dump();
    phone.sendText(QByteArray::fromStdString(envelope));
    const auto delivered = host.next();
    if (!delivered || delivered->bytes.toStdString() != envelope) {
        return ::testing::AssertionFailure() << "the envelope did not arrive";
    }
    return ::testing::AssertionSuccess();
}

TEST(RelayLimitsTest, ConnectionsPastTheCapsAreClosedAtOnce) {
    struct Case {
        const char* name;
        QStringList arguments;
        int flood;
        int kept;
        bool othersServedDuringFlood;
    };
    const std::vector<Case> cases = {
        {"per address", {QStringLiteral("--max-connections-per-address"), QStringLiteral("8")}, 40, 8, true},
        {"in total", {QStringLiteral("--max-connections"), QStringLiteral("6")}, 20, 6, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zibtest::RelayProcess relay(c.arguments);
        ASSERT_TRUE(relay.start()) << relay.output().toStdString();
        Flood flood(relay.port(), c.flood);
        ASSERT_TRUE(zibtest::waitUntil([&] { return flood.closedByRelay() == c.flood - c.kept; }))
            << flood.closedByRelay();
        EXPECT_TRUE(relay.output().contains(QStringLiteral("connection(s) over the limits")));

        if (c.othersServedDuringFlood) {
            EXPECT_TRUE(servesClients(relay));
        } else {
            EXPECT_EQ(statusFrom(QHostAddress::LocalHost, relay.port()), 0);
        }
        EXPECT_EQ(flood.closedByRelay(), c.flood - c.kept); // the admitted ones stay

        // Connections that end give their places back.
        flood.end();
        ASSERT_TRUE(zibtest::waitUntil([&] { return statusFrom(kFloodSource, relay.port()) == 404; }));
        EXPECT_TRUE(servesClients(relay));
        EXPECT_EQ(relay.stop(), 0);
    }
}

// Runs the relay with a descriptor limit of its own (inherited from this
// process while it starts, then given back).
bool startWithDescriptorLimit(zibtest::RelayProcess& relay, rlim_t descriptors) {
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    const rlimit lowered{descriptors, descriptors};
    if (setrlimit(RLIMIT_NOFILE, &lowered) != 0) {
        return false;
    }
    const bool started = relay.start();
    setrlimit(RLIMIT_NOFILE, &saved);
    return started;
}

// With few descriptors the connection cap shrinks to fit them, so a flood is
// turned away by the cap rather than by accept failing for want of
// descriptors (which left connections waiting and the relay spinning).
TEST(RelayLimitsTest, TheCapFitsTheDescriptorLimit) {
    zibtest::RelayProcess relay({QStringLiteral("--max-connections-per-address"), QStringLiteral("1000")});
    ASSERT_TRUE(startWithDescriptorLimit(relay, 200)) << relay.output().toStdString();
    EXPECT_TRUE(relay.output().contains(QStringLiteral("room for 136 connections")))
        << relay.output().toStdString();
    Flood flood(relay.port(), 180);
    ASSERT_TRUE(zibtest::waitUntil([&] { return flood.closedByRelay() == 180 - 136; }))
        << flood.closedByRelay();
    flood.end();
    ASSERT_TRUE(zibtest::waitUntil([&] { return statusFrom(kFloodSource, relay.port()) == 404; }));
    EXPECT_TRUE(servesClients(relay));
    EXPECT_EQ(relay.stop(), 0);
}

TEST(RelayLimitsTest, ClosedWebSocketsGiveTheirPlacesBack) {
    zibtest::RelayProcess relay({QStringLiteral("--max-connections-per-address"), QStringLiteral("2")});
    ASSERT_TRUE(relay.start()) << relay.output().toStdString();
    // Each round takes both places and closes them again.
    for (int round = 1; round <= 3; ++round) {
        EXPECT_TRUE(servesClients(relay)) << round;
        ASSERT_TRUE(zibtest::waitUntil(
            [&] { return relay.output().count(QStringLiteral("WebSocket closed: ")) == 2 * round; }));
    }
    EXPECT_EQ(relay.stop(), 0);
}

TEST(RelayLimitsTest, AWebSocketThatDoesNotRegisterInTimeIsClosed) {
    zibtest::RelayProcess relay({QStringLiteral("--register-timeout"), QStringLiteral("0.5")});
    ASSERT_TRUE(relay.start()) << relay.output().toStdString();
    WebSocketClient silent, host;
    ASSERT_TRUE(silent.open(relay.webSocketUrl()));
    ASSERT_TRUE(host.connectAs(relay.webSocketUrl(), "host-1", "host"));
    EXPECT_TRUE(silent.waitClosed());
    EXPECT_EQ(silent.socket.closeCode(), QWebSocketProtocol::CloseCodePolicyViolated);
    EXPECT_EQ(host.socket.state(), QAbstractSocket::ConnectedState);
    EXPECT_TRUE(servesClients(relay));
    EXPECT_EQ(relay.stop(), 0);
}

TEST(RelayLimitsTest, AWebSocketUpgradeFromAWebPageIsRefused) {
    zibtest::RelayProcess relay;
    ASSERT_TRUE(relay.start()) << relay.output().toStdString();
    WebSocketClient page;
    EXPECT_FALSE(page.open(relay.webSocketUrl(), QStringLiteral("https://example.com")));
    EXPECT_TRUE(relay.output().contains(QStringLiteral("Refused a browser request from another site")));
    EXPECT_TRUE(servesClients(relay)); // clients without an Origin are served
    EXPECT_EQ(relay.stop(), 0);
}

} // namespace
