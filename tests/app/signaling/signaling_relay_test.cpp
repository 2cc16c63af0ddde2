// The host's signaling client against the real relay process: registration
// with the proof of its identity key,
// envelopes from a test phone that registers through the same relay, the
// rejections that can reach the host through a correct relay, and the
// reconnect schedule when the relay dies and comes back on its port.

#include "app/core/log_service.h"
#include "app/identity/crypto_service.h"
#include "app/identity/device_storage.h"
#include "app/signaling/signaling_service.h"
#include "tests/app/identity/fake_private_key_store.h"
#include "tests/support/async_test.h"
#include "tests/support/relay_phone.h"
#include "tests/support/relay_process.h"
#include "tests/support/web_socket_client.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>
#include <memory>

using namespace zib;
using namespace std::chrono_literals;
using State = SignalingConnectionState;

namespace {

// Records ping requests, and the pending reconnect delay each time the
// client starts waiting to reconnect (read once the timer runs).
class RecordingDelegate : public SignalingDelegate {
public:
    explicit RecordingDelegate(const SignalingService& service)
        : _service(service) {}

    void onSignalingStateChanged() override {
        if (_service.state() != State::waitingToReconnect) {
            return;
        }
        QTimer::singleShot(0, &_context, [this] {
            if (const auto delay = _service.pendingReconnectDelay()) {
                reconnectDelays.push_back(delay->count());
            }
        });
    }
    void onConnectRequest(const QString&, const nlohmann::json&) override {}
    void onPingRequest(const QString& id) override { pings.append(id); }
    void onDisconnectRequest(const QString&) override {}
    void onWebRTCAnswer(const QString&, const QString&) override {}
    void onICECandidate(const QString&, const std::optional<QString>&, int, const QString&) override {}
    void onRenegotiationRequest(const QString&) override {}

    QStringList pings;
    std::vector<long long> reconnectDelays;

private:
    const SignalingService& _service;
    QObject _context;
};

class SignalingRelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(relay->start()) << relay->output().toStdString();
        zibtest::runAsync(LogService::shared().initialize());
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("ZIB_SERVER_URL"), relay->baseUrl().toString());
        auto storage =
            std::make_unique<DeviceStorage>(environment, dir.filePath(QStringLiteral("prefs.json")));
        storage->setPrivateKeyStore(std::make_unique<zibtest::FakePrivateKeyStore>(keys));
        DeviceStorage::setSharedForTesting(std::move(storage));
        zibtest::runAsync(DeviceStorage::shared().initialize());
        CryptoService::resetForTesting();
        CryptoService::shared().initialize();
        hostId = DeviceStorage::shared().getOrCreateDeviceId().toStdString();
        zibtest::runAsync(DeviceStorage::shared().addPairedClient(PairedClient{
            QString::fromStdString(phone.deviceId), QString::fromStdString(phone.publicKey), std::nullopt}));
        service.delegate = &delegate;
    }
    void TearDown() override {
        service.delegate = nullptr;
        zibtest::runAsync(service.disconnect());
        DeviceStorage::setSharedForTesting();
        CryptoService::resetForTesting();
    }

    // Connects the host and the paired phone; both registered at the relay.
    void connectBoth() {
        zibtest::runAsync(service.connect());
        ASSERT_EQ(service.state(), State::connected);
        ASSERT_TRUE(relay->waitForOutput(hostRegistered())) << relay->output().toStdString();
        ASSERT_TRUE(phone.connect(relay->webSocketUrl()));
    }
    QString hostRegistered() const {
        return QStringLiteral("Registered %1 (host)\n").arg(QString::fromStdString(hostId));
    }
    // Sends a valid ping from the phone and waits until the host delivered it.
    bool pingArrives() {
        const auto before = delegate.pings.size();
        phone.send(phone.envelope("ping", hostId));
        return zibtest::waitUntil([&] { return delegate.pings.size() == before + 1; }) &&
               delegate.pings.last() == QString::fromStdString(phone.deviceId);
    }
    // How often a whole log line was written.
    static qsizetype timesLogged(const QString& line) {
        zibtest::await(LogService::shared().flush());
        QFile file(*LogService::shared().logFilePath());
        const QString text = " [Signaling] " + line + QStringLiteral("\n");
        return file.open(QIODevice::ReadOnly) ? file.readAll().count(text.toUtf8()) : 0;
    }

    std::unique_ptr<zibtest::RelayProcess> relay = std::make_unique<zibtest::RelayProcess>();
    QTemporaryDir dir;
    zibtest::FakePrivateKeyStore::Contents keys;
    zibtest::RelayPhone phone{"relay-phone"};
    // Timers at a fiftieth, without jitter; the connect timeout stays ten real
    // seconds so a busy machine does not fail the handshake.
    static constexpr double kScale = 0.02;
    SignalingService service{
        SignalingTiming{std::chrono::duration_cast<std::chrono::milliseconds>(10s / kScale), kScale},
        [] { return 0; }};
    RecordingDelegate delegate{service};
    std::string hostId;
};

TEST_F(SignalingRelayTest, PairedPhoneEnvelopesArriveAndForgedOnesAreRejectedOnALiveConnection) {
    connectBoth();
    EXPECT_TRUE(pingArrives());

    // A second phone the relay knows but the host never paired.
    zibtest::RelayPhone stranger("relay-stranger");
    ASSERT_TRUE(stranger.connect(relay->webSocketUrl()));

    const std::string valid = phone.envelope("ping", hostId);
    auto reencoded = nlohmann::json::parse(valid);
    reencoded["payload"] = nlohmann::json::parse(reencoded["payload"].get<std::string>()).dump(1);
    auto otherKey = nlohmann::json::parse(valid);
    otherKey["publicKey"] = stranger.publicKey;
    // The same key bytes in another text (padding dropped): keys compare as text.
    auto unpadded = nlohmann::json::parse(valid);
    unpadded["publicKey"] = phone.publicKey.substr(0, phone.publicKey.find('='));

    // An envelope addressed to another device cannot reach the host here: the
    // relay delivers by the signed payload's "to", so only envelopes to the
    // host's own id come over its connection (the fake-server test covers it).
    struct Case {
        zibtest::RelayPhone& sender;
        std::string text;
        QString reason;
    };
    const Case rejected[] = {
        {stranger, stranger.envelope("ping", hostId), QStringLiteral("Envelope sender is not paired")},
        {phone, reencoded.dump(), QStringLiteral("Envelope signature is invalid")},
        {phone, otherKey.dump(), QStringLiteral("Envelope public key does not match paired sender")},
        {phone, unpadded.dump(), QStringLiteral("Envelope public key does not match paired sender")},
    };
    for (const auto& [sender, text, reason] : rejected) {
        SCOPED_TRACE(reason.toStdString());
        const auto before = timesLogged(reason);
        sender.send(text);
        ASSERT_TRUE(zibtest::waitUntil([&] { return timesLogged(reason) == before + 1; }));
        EXPECT_EQ(service.state(), State::connected);
        EXPECT_TRUE(pingArrives()); // the connection stays up
    }
    EXPECT_EQ(delegate.pings.size(), 5);
    // The relay refused nothing: every envelope was routed to the host.
    EXPECT_EQ(phone.received.size(), 1);    // its register_ack only
    EXPECT_EQ(stranger.received.size(), 1); // likewise
}

TEST_F(SignalingRelayTest, TheHostProvesItsKeySoThatNoOneElseCanTakeItsId) {
    connectBoth();
    ASSERT_TRUE(relay->waitForOutput(
        QStringLiteral("Registered %1 (host), key proven\n").arg(QString::fromStdString(hostId))))
        << relay->output().toStdString();

    // Someone who knows the host's id (and its public key) but not its private key.
    zibtest::WebSocketClient impostor;
    ASSERT_TRUE(impostor.open(relay->webSocketUrl()));
    impostor.send({{"type", "register"},
                   {"from", hostId},
                   {"data",
                    {{"deviceType", "host"},
                     {"publicKey", CryptoService::shared().getPublicKeyBase64().toStdString()}}}});
    const auto refused = impostor.nextJson();
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["data"]["code"], "id_proven");

    EXPECT_EQ(service.state(), State::connected);
    EXPECT_TRUE(pingArrives()); // still the host's
    EXPECT_EQ(timesLogged(QStringLiteral("Unknown simple message type: challenge")), 0);
}

TEST_F(SignalingRelayTest, ReconnectsOnTheBackoffScheduleWhenTheRelayRestarts) {
    connectBoth();
    const quint16 port = relay->port();
    relay->kill();

    // Three attempts fail while nothing listens; then the relay comes back.
    ASSERT_TRUE(zibtest::waitUntil([&] { return delegate.reconnectDelays.size() >= 3; }, 60s));
    relay =
        std::make_unique<zibtest::RelayProcess>(QStringList{QStringLiteral("--port"), QString::number(port)});
    ASSERT_TRUE(relay->start()) << relay->output().toStdString();
    ASSERT_EQ(relay->port(), port);
    ASSERT_TRUE(zibtest::waitUntil([&] { return service.state() == State::connected; }, 60s));

    // One second, doubling per attempt, at most thirty (jitter is zero here).
    const auto attempts = delegate.reconnectDelays.size();
    std::vector<long long> schedule;
    for (long long delay = 1000; schedule.size() < attempts; delay = std::min(delay * 2, 30000LL)) {
        schedule.push_back(delay);
    }
    EXPECT_EQ(delegate.reconnectDelays, schedule);
    EXPECT_EQ(timesLogged(QStringLiteral("Connected after %1 reconnect attempt(s)").arg(attempts)), 1);
    EXPECT_EQ(service.reconnectAttempts(), 0);

    // The host registered again: the phone reaches it through the new relay.
    ASSERT_TRUE(relay->waitForOutput(hostRegistered())) << relay->output().toStdString();
    zibtest::RelayPhone returning(phone.deviceId, phone.keys);
    ASSERT_TRUE(returning.connect(relay->webSocketUrl()));
    returning.send(returning.envelope("ping", hostId));
    ASSERT_TRUE(zibtest::waitUntil([&] { return delegate.pings.size() == 1; }));
}

} // namespace
