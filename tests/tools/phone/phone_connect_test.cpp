// zib-phone connect against a host side made of the real pieces: the host's
// signaling client at the real relay, a client session per "connect" with the
// blank screen as video, offers and candidates relayed as signed envelopes.
// The phone must open the host's three channels, decode video and say
// "disconnect" at the end.

#include "app/services/client_session.h"
#include "app/services/client_session_delegate.h"
#include "app/services/crypto_service.h"
#include "app/services/device_storage.h"
#include "app/services/log_service.h"
#include "app/services/signaling_service.h"
#include "protocol/base64.h"
#include "rtc/webrtc.h"
#include "tests/app/services/fake_private_key_store.h"
#include "tests/support/async_test.h"
#include "tests/support/relay_process.h"
#include "tests/support/wait_until.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace zib;

namespace {

// The host's side of the connection, reduced to what answering one phone
// needs: admit "connect", build the session, relay offers and candidates.
class ConnectingHost : public SignalingDelegate, public ClientSessionDelegate {
public:
    SignalingService signaling;
    std::shared_ptr<ClientSession> session;
    std::vector<Future<void>> steps;
    bool disconnectRequested = false;

    void onSignalingStateChanged() override {}
    void onConnectRequest(const QString& id, const nlohmann::json&) override { steps.push_back(spawn(start(id))); }
    void onPingRequest(const QString&) override {}
    void onDisconnectRequest(const QString&) override { disconnectRequested = true; }
    void onWebRTCAnswer(const QString& sdp, const QString&) override {
        steps.push_back(spawn(session->setRemoteAnswer(sdp)));
    }
    void onICECandidate(const QString& candidate, const std::optional<QString>& mid, int index,
                        const QString&) override {
        steps.push_back(spawn(session->addIceCandidate(candidate, mid, index)));
    }
    void onRenegotiationRequest(const QString&) override {}

    void onSessionStateChanged(const QString&, quint64, rtc::PeerConnectionState) override {}
    void onSessionIceCandidate(const QString& id, const rtc::IceCandidate& candidate) override {
        steps.push_back(spawn(signaling.sendICECandidate(
            QString::fromStdString(candidate.candidate),
            candidate.sdpMid ? std::optional(QString::fromStdString(*candidate.sdpMid)) : std::nullopt,
            candidate.sdpMLineIndex.value_or(0), id)));
    }
    void onSessionOffer(const QString& id, const rtc::SessionDescription& offer) override {
        steps.push_back(
            spawn(signaling.sendWebRTCOffer(QString::fromStdString(offer.sdp), ClientSession::iceServers(), id)));
    }
    void onSessionDataChannelOpen(const QString&) override {}
    void onSessionDataChannelMessage(const QString&, const std::string&) override {}
    void onSessionChunkedChannelOpen(const QString&) override {}
    void onSessionChunkedChannelMessage(const QString&, quint64, const std::string&) override {}
    void onSessionTerminalChannelOpen(const QString&) override {}
    void onSessionTerminalChannelMessage(const QString&, const rtc::Bytes&) override {}

private:
    QCoro::Task<void> start(QString id) {
        auto& media = rtc::defaultMediaDevices();
        auto listing = media.desktopSources({"screen"});
        const auto sources = co_await listing;
        auto requesting = media.getDisplayMedia(
            {{"video", {{"deviceId", {{"exact", sources.at(0).id}}}}}, {"audio", false}});
        _stream = co_await requesting;
        session = std::make_shared<ClientSession>(*this, id, 1);
        auto initializing = session->initialize(_stream->videoTracks().at(0), _stream, nullptr);
        if (!co_await initializing) {
            co_return;
        }
        auto acknowledging = signaling.sendConnectAck(id);
        co_await acknowledging;
        auto offering = session->createOffer();
        co_await offering;
    }
    std::shared_ptr<rtc::MediaStream> _stream;
};

class PhoneConnectTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(relay.start()) << relay.output().toStdString();
        zibtest::runAsync(LogService::shared().initialize());
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("ZIB_SERVER_URL"), relay.baseUrl().toString());
        auto storage = std::make_unique<DeviceStorage>(environment, dir.filePath(QStringLiteral("prefs.json")));
        storage->setPrivateKeyStore(std::make_unique<zibtest::FakePrivateKeyStore>(keys));
        DeviceStorage::setSharedForTesting(std::move(storage));
        zibtest::runAsync(DeviceStorage::shared().initialize());
        CryptoService::resetForTesting();
        CryptoService::shared().initialize();
        pairPhone();
        host.signaling.delegate = &host;
        zibtest::runAsync(host.signaling.connect());
        ASSERT_EQ(host.signaling.state(), SignalingConnectionState::connected);
    }
    void TearDown() override {
        host.signaling.delegate = nullptr;
        if (host.session) {
            zibtest::runAsync(host.session->close());
        }
        zibtest::runAsync(host.signaling.disconnect());
        DeviceStorage::setSharedForTesting();
        CryptoService::resetForTesting();
    }

    // The phone's state folder as zib-phone keeps it after pairing, and the
    // phone among the host's paired clients.
    void pairPhone() {
        const auto phoneKeys = protocol::generateKeyPair();
        const std::string phoneKey = protocol::base64Encode(protocol::extractPublicKeyBytes(phoneKeys));
        const QString phoneId = QStringLiteral("phone-connect-test");
        QDir().mkpath(phoneFolder());
        write(QStringLiteral("identity.json"),
              {{"deviceId", phoneId.toStdString()},
               {"name", "test phone"},
               {"seed", protocol::base64Encode(protocol::extractPrivateKeyBytes(phoneKeys))}});
        write(QStringLiteral("host.json"),
              {{"deviceId", DeviceStorage::shared().getOrCreateDeviceId().toStdString()},
               {"publicKey", CryptoService::shared().getPublicKeyBase64().toStdString()},
               {"name", "test host"}});
        zibtest::runAsync(DeviceStorage::shared().addPairedClient(
            PairedClient{phoneId, QString::fromStdString(phoneKey), std::nullopt}));
    }
    void write(const QString& name, const nlohmann::json& content) {
        QFile file(QDir(phoneFolder()).filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray::fromStdString(content.dump()));
    }
    QString phoneFolder() const { return dir.filePath(QStringLiteral("phone")); }

    QTemporaryDir dir;
    zibtest::FakePrivateKeyStore::Contents keys;
    zibtest::RelayProcess relay;
    ConnectingHost host;
};

TEST_F(PhoneConnectTest, OpensTheHostsChannelsAndDecodesVideo) {
    QProcess phone;
    phone.setProcessChannelMode(QProcess::MergedChannels);
    phone.start(QStringLiteral(ZIB_PHONE_BINARY),
                {QStringLiteral("--state"), phoneFolder(), QStringLiteral("--server"), relay.baseUrl().toString(),
                 QStringLiteral("--timeout"), QStringLiteral("60"), QStringLiteral("connect"),
                 QStringLiteral("--frames"), QStringLiteral("10")});
    QString output;
    ASSERT_TRUE(zibtest::waitUntil(
        [&] {
            output += QString::fromUtf8(phone.readAll());
            return phone.state() == QProcess::NotRunning;
        },
        std::chrono::seconds(90)))
        << output.toStdString();
    output += QString::fromUtf8(phone.readAll());
    EXPECT_EQ(phone.exitCode(), 0) << output.toStdString();
    for (const char* line : {"connect_ack from ", "channel open: input", "channel open: data",
                             "channel open: terminal", "track: video", "connected: 3 channels open"}) {
        EXPECT_TRUE(output.contains(QLatin1String(line))) << line << "\n" << output.toStdString();
    }
    EXPECT_TRUE(zibtest::waitUntil([&] { return host.disconnectRequested; }));
}

} // namespace
