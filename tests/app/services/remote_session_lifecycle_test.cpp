// The session manager admitting and retiring a paired phone: the phone talks
// to the host through the real relay; sessions run on the recording WebRTC
// fake, the screen capture on fake media devices, and the setup deadline is a
// timer the test fires by hand.

#include "app/services/client_session.h"
#include "app/services/crypto_service.h"
#include "app/services/device_storage.h"
#include "app/services/remote_session_manager.h"
#include "tests/app/services/fake_connectivity.h"
#include "tests/app/services/fake_media_devices.h"
#include "tests/app/services/fake_private_key_store.h"
#include "tests/app/services/fake_rtc.h"
#include "tests/app/services/log_tail.h"
#include "tests/app/services/test_storage.h"
#include "tests/support/async_test.h"
#include "tests/support/relay_phone.h"
#include "tests/support/relay_process.h"

#include <QTemporaryDir>
#include <algorithm>
#include <gtest/gtest.h>

using namespace zib;
using namespace std::chrono_literals;
using zibtest::FakeMediaDevices;
using PcState = rtc::PeerConnectionState;

namespace {

const QString kSource = QStringLiteral("RemoteSession");

// Stands between a session and the manager: passes everything on, except
// connection states while the test holds them back.
class HoldingDelegate : public ClientSessionDelegate {
public:
    // The target is kept as a reference, so it has to outlive this object. The fixture passes in
    // the target that the manager hands to its session factory.
    explicit HoldingDelegate(ClientSessionDelegate& target)
        : _target(target) {}

    // A held state is only stored in `held` and never replayed, so the target stays unaware of it.
    // This lets a test put the session's own state ahead of what the manager knows.
    void onSessionStateChanged(const QString& id, quint64 generation, PcState state) override {
        if (holdStates) {
            held.push_back(state);
            return;
        }
        _target.onSessionStateChanged(id, generation, state);
    }
    void onSessionIceCandidate(const QString& id, const rtc::IceCandidate& candidate) override {
        _target.onSessionIceCandidate(id, candidate);
    }
    void onSessionOffer(const QString& id, const rtc::SessionDescription& description) override {
        _target.onSessionOffer(id, description);
    }
    void onSessionDataChannelOpen(const QString& id) override { _target.onSessionDataChannelOpen(id); }
    void onSessionDataChannelMessage(const QString& id, const std::string& text) override {
        _target.onSessionDataChannelMessage(id, text);
    }
    void onSessionChunkedChannelOpen(const QString& id) override { _target.onSessionChunkedChannelOpen(id); }
    void onSessionChunkedChannelMessage(const QString& id, quint64 generation,
                                        const std::string& text) override {
        _target.onSessionChunkedChannelMessage(id, generation, text);
    }
    void onSessionTerminalChannelOpen(const QString& id) override {
        _target.onSessionTerminalChannelOpen(id);
    }
    void onSessionTerminalChannelMessage(const QString& id, const rtc::Bytes& bytes) override {
        _target.onSessionTerminalChannelMessage(id, bytes);
    }

    // The factory in options() copies this from the fixture's flag of the same name when a session
    // is made. Changing the fixture's flag later leaves existing delegates as they were.
    bool holdStates = false;
    std::vector<PcState> held;

private:
    ClientSessionDelegate& _target;
};

// One armed setup deadline; the handle expires when the manager cancels it.
struct ArmedTimer {
    std::chrono::milliseconds timeout;
    std::function<void()> fire;
    std::weak_ptr<void> handle;
    // This works because the test keeps only a weak reference. The shared handle goes to the
    // manager, and once its last owner lets go the timer counts as cancelled. `fire` stays
    // callable even then, which lets a test fire a deadline late.
    bool cancelled() const { return handle.expired(); }
};

class RemoteSessionLifecycleTest : public ::testing::Test {
protected:
    // The order matters. The relay must be up before its address goes into the test storage, the
    // phone must be paired before it asks to connect, and the host must be registered before the
    // phone sends it anything.
    void SetUp() override {
        ASSERT_TRUE(relay.start()) << relay.output().toStdString();
        zibtest::useTestStorage(relay.baseUrl().toString(), dir.path(), keys);
        CryptoService::resetForTesting();
        // The hook is set before the manager exists so that no connection is missed. The stored
        // pointers own nothing and are listed in creation order, across all sessions of the test.
        rtcFactory.prepare = [this](zibtest::rtc::FakePeerConnection& pc) { connections.push_back(&pc); };

        manager = std::make_unique<RemoteSessionManager>(monitor, options());
        zibtest::runAsync(manager->initialize());
        // The fake leaves a connectivity check pending until the test completes it. Waiting first
        // also keeps back() from being called on an empty list.
        ASSERT_TRUE(zibtest::waitUntil([&] { return !connectivity->checks.empty(); }));
        connectivity->checks.back().complete(std::vector<ConnectionKind>{ConnectionKind::wifi});
        auto& storage = DeviceStorage::shared();
        hostId = storage.getOrCreateDeviceId().toStdString();
        zibtest::runAsync(storage.addPairedClient(
            PairedClient{phoneId(), QString::fromStdString(phone.publicKey), std::nullopt}));
        ASSERT_TRUE(zibtest::waitUntil(
            [&] { return manager->signaling().state() == SignalingConnectionState::connected; }));
        ASSERT_TRUE(
            relay.waitForOutput(QStringLiteral("Registered %1 (host)").arg(QString::fromStdString(hostId))));
        ASSERT_TRUE(phone.connect(relay.webSocketUrl()));
    }
    // Held captures are released first, so that no setup is still waiting on one during shutdown.
    // The manager is then destroyed while the fakes, delegates and sessions it used are still
    // alive, and the shared services are reset last so nothing leaks into the next test.
    void TearDown() override {
        releaseCapture();
        zibtest::await(manager->shutdown());
        zibtest::drainEvents();
        manager.reset();
        DeviceStorage::setSharedForTesting();
        CryptoService::resetForTesting();
    }

    // Several of these callbacks capture the fixture or point at its members, so the manager must
    // not outlive the fixture.
    RemoteSessionManagerOptions options() {
        RemoteSessionManagerOptions o;
        o.screenCapture.mediaDevices = &devices;
        o.screenCapture.wakeDisplay = [] { return Future<bool>::completed(true); };
        o.screenCapture.setStreamingDisplayId = [](std::optional<std::string>) {
            return Future<void>::completed();
        };
        o.screenCapture.audioSetting = &audioSetting;
        o.screenCapture.setSystemAudioCaptureEnabled = [](bool) { return Future<bool>::completed(true); };
        // The capture start waits here while the test holds it.
        o.screenCapture.delay = [this](std::chrono::milliseconds) {
            if (!holdCapture) {
                return Future<void>::completed();
            }
            // Each held start gets its own completer, so overlapping starts can wait at once. A
            // non-empty list also tells a test that a setup has reached the capture.
            heldCaptures.emplace_back();
            return heldCaptures.back().future();
        };
        // Each session gets its own delegate in front of the manager's. The delegates sit behind
        // unique pointers because a session refers to its delegate by address, which must not move
        // when the vector grows. The shared session pointers let tests inspect a session after the
        // manager has dropped it.
        o.clientSessionFactory = [this](const QString& id, quint64 generation,
                                        ClientSessionDelegate& target) {
            delegates.push_back(std::make_unique<HoldingDelegate>(target));
            delegates.back()->holdStates = holdStates;
            sessions.push_back(
                std::make_shared<ClientSession>(*delegates.back(), id, generation, rtcFactory));
            return sessions.back();
        };
        o.offerDelay = 1ms;
        // Nothing here ever runs on its own: the callback is stored with its timeout and the test
        // decides when to call it. Timers are indexed by arming order, so timers[1] belongs to the
        // second accepted connect, whether or not the first ever got a session.
        o.startTimer = [this](std::chrono::milliseconds timeout, std::function<void()> fire) {
            auto handle = std::make_shared<int>(0);
            timers.push_back({timeout, std::move(fire), handle});
            return handle;
        };
        return o;
    }

    static QString phoneId() { return QStringLiteral("lifecycle-phone"); }
    // The envelope is addressed to hostId, which SetUp fills in, so this cannot be used before
    // that.
    void send(const std::string& type, nlohmann::json data = nlohmann::json::object()) {
        phone.send(phone.envelope(type, hostId, std::move(data)));
    }
    // The flag is cleared first so that capture starts from here on complete at once. A test that
    // goes on to connect again after releasing therefore needs no further release.
    void releaseCapture() {
        holdCapture = false;
        for (auto& held : heldCaptures) {
            held.complete();
        }
    }

    // The host's signed messages the phone received, in order: type and data.
    std::vector<std::pair<std::string, nlohmann::json>> fromHost() const {
        std::vector<std::pair<std::string, nlohmann::json>> messages;
        for (const QString& text : phone.received) {
            // Exceptions are turned off for this parse. Text that is not JSON gives a value that
            // is not an object, and is skipped along with messages that have no payload.
            const auto envelope = nlohmann::json::parse(text.toStdString(), nullptr, false);
            if (!envelope.is_object() || !envelope.contains("payload")) {
                continue;
            }
            // The payload is itself JSON held in a string, so it needs a second parse. Unlike the
            // first, this one throws on malformed text.
            const auto payload = nlohmann::json::parse(envelope["payload"].get<std::string>());
            messages.emplace_back(payload["type"].get<std::string>(), payload["data"]);
        }
        return messages;
    }
    std::vector<std::string> typesFromHost() const {
        std::vector<std::string> types;
        for (const auto& [type, data] : fromHost()) {
            types.push_back(type);
        }
        return types;
    }
    qsizetype countFromHost(const std::string& type) const {
        const auto types = typesFromHost();
        return std::count(types.begin(), types.end(), type);
    }
    // The count runs from the start of the test and the wait ends at `count` or more. To prove
    // that there are no extra messages, a test has to follow up with an exact check.
    bool waitForFromHost(const std::string& type, qsizetype count = 1) const {
        return zibtest::waitUntil([&] { return countFromHost(type) >= count; });
    }
    // Everything the host sent before the phone's ping has arrived with the pong.
    bool pingThrough() {
        // Counting before sending keeps an earlier pong from ending the wait. With one pong
        // already received, for example, the wait is for the second.
        const auto pongs = countFromHost("pong");
        send("ping");
        return waitForFromHost("pong", pongs + 1);
    }
    // Connects the phone and waits for the session's offer.
    void connectPhone() {
        // Taking the count first makes the helper reusable: a second call waits for offer number
        // two. A failed assertion here leaves only this helper, not the calling test.
        const auto offers = countFromHost("webrtc_offer");
        send("connect");
        ASSERT_TRUE(waitForFromHost("webrtc_offer", offers + 1));
    }
    // Looks once, without waiting, for a line equal to the whole message. It fits effects that
    // must already have happened, while waitForLog is for those still on their way.
    bool logged(const QString& message) const { return log.messages(kSource).contains(message); }
    bool waitForLog(const QString& message) const { return log.waitFor(kSource, message); }
    // The journal belongs to the factory, so an entry such as "close pc" is counted over all
    // connections of the test, not for one session.
    qsizetype journalCount(const std::string& entry) const {
        return std::count(rtcFactory.journal->begin(), rtcFactory.journal->end(), entry);
    }
    bool captureEvent(const std::string& event) const {
        const auto& events = *devices.events;
        return std::find(events.begin(), events.end(), event) != events.end();
    }

    zibtest::RelayProcess relay;
    zibtest::LogTail log;
    QTemporaryDir dir;
    zibtest::FakePrivateKeyStore::Contents keys;
    std::shared_ptr<zibtest::FakeConnectivity::State> connectivity =
        std::make_shared<zibtest::FakeConnectivity::State>();
    // Members are initialized in declaration order, so `connectivity` has to be declared above
    // this line. The test and the fake share that state, which is how SetUp can complete a check.
    NetworkMonitorService monitor{std::make_unique<zibtest::FakeConnectivity>(connectivity)};
    FakeMediaDevices devices;
    Observable<bool> audioSetting{false};
    bool holdCapture = false;
    std::vector<Completer<void>> heldCaptures;
    bool holdStates = false;
    zibtest::rtc::FakeFactory rtcFactory;
    std::vector<zibtest::rtc::FakePeerConnection*> connections;
    std::vector<std::unique_ptr<HoldingDelegate>> delegates;
    std::vector<std::shared_ptr<ClientSession>> sessions;
    std::vector<ArmedTimer> timers;
    zibtest::RelayPhone phone{phoneId().toStdString()};
    std::string hostId;
    // Declared last so that it is destroyed first if TearDown has not already reset it. It uses
    // the monitor, the factory and the other members above.
    std::unique_ptr<RemoteSessionManager> manager;
};

TEST_F(RemoteSessionLifecycleTest, ConnectAcknowledgesAndOffersWithTheIceServers) {
    send("connect", {{"apnsToken", "push-token"}});
    ASSERT_TRUE(waitForFromHost("webrtc_offer"));
    EXPECT_EQ(DeviceStorage::shared().getApnsTokens().value(phoneId()), QStringLiteral("push-token"));
    // The whole list is compared, which proves both that the acknowledgement comes before the
    // offer and that nothing else was sent.
    EXPECT_EQ(typesFromHost(), (std::vector<std::string>{"connect_ack", "webrtc_offer"}));
    const auto offer = fromHost().back().second;
    EXPECT_EQ(offer["sdp"], "sdp-1");
    EXPECT_EQ(offer["iceServers"], ClientSession::iceServers());
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]->generation(), 1u);
    ASSERT_EQ(timers.size(), 1u);
    EXPECT_EQ(timers[0].timeout, 30s);
    EXPECT_TRUE(logged(QStringLiteral("Connect request from: ") + phoneId()));

    // The phone's answer and candidates reach the session; the session's reach the phone.
    send("webrtc_answer", {{"sdp", "answer-sdp"}});
    send("webrtc_ice_candidate",
         {{"candidate", "candidate:1 1 udp 1 10.0.0.1 9 typ host"}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}});
    auto& pc = *connections[0];
    // The phone sent the answer before the candidate, so waiting for the candidate is enough for
    // the check of the answer below.
    ASSERT_TRUE(zibtest::waitUntil([&] { return !pc.remoteCandidates.empty(); }));
    ASSERT_EQ(pc.remoteDescriptions.size(), 1u);
    EXPECT_EQ(pc.remoteDescriptions[0].sdp, "answer-sdp");
    EXPECT_EQ(pc.remoteCandidates[0].sdpMid, "0");
    zibtest::rtc::fire(pc.onIceCandidate,
                       rtc::IceCandidate{"candidate:2 1 udp 2 10.0.0.2 9 typ host", "1", 1});
    ASSERT_TRUE(waitForFromHost("webrtc_ice_candidate"));
    EXPECT_EQ(fromHost().back().second,
              (nlohmann::json{{"candidate", "candidate:2 1 udp 2 10.0.0.2 9 typ host"},
                              {"sdpMid", "1"},
                              {"sdpMLineIndex", 1}}));

    // Connected: the deadline is cancelled.
    zibtest::rtc::fire(pc.onConnectionState, PcState::Connected);
    EXPECT_TRUE(logged(QLatin1Char('[') + phoneId() + QStringLiteral("] WebRTC state: connected")));
    EXPECT_TRUE(timers[0].cancelled());
}

TEST_F(RemoteSessionLifecycleTest, OfThreeQuickConnectsOnlyTheLastOffers) {
    // With the capture held, all three attempts pile up at the same point. That leaves the first
    // two to find out they were overtaken only after the release.
    holdCapture = true;
    for (int i = 0; i < 3; ++i) {
        send("connect");
    }
    // Three acknowledgements arrive while the capture is still held, so an acknowledgement does
    // not depend on the capture having started.
    ASSERT_TRUE(waitForFromHost("connect_ack", 3));
    releaseCapture();
    ASSERT_TRUE(waitForFromHost("webrtc_offer"));
    // One offer has been seen, but a second might still be on its way. The round trip brings in
    // whatever the host sent before the pong, which makes the exact count below meaningful.
    ASSERT_TRUE(pingThrough());
    EXPECT_EQ(countFromHost("webrtc_offer"), 1);
    ASSERT_EQ(sessions.size(), 1u);
    // The generation counts connect requests, not sessions: the only session made carries 3
    // because attempts 1 and 2 used up their numbers. Those two account for the two stale lines.
    EXPECT_EQ(sessions[0]->generation(), 3u);
    const QString stale = QStringLiteral("Session setup for ") + phoneId() + QStringLiteral(" became stale");
    EXPECT_EQ(log.messages(kSource).count(stale), 2);
    EXPECT_EQ(devices.requests.size(), 1u); // one shared capture
}

TEST_F(RemoteSessionLifecycleTest, DisconnectWhileCaptureStartsCancelsTheSetup) {
    holdCapture = true;
    send("connect");
    // Without this wait the disconnect could arrive before the setup had reached the capture, and
    // the test would exercise a different moment.
    ASSERT_TRUE(zibtest::waitUntil([&] { return !heldCaptures.empty(); }));
    send("disconnect");
    ASSERT_TRUE(waitForLog(QStringLiteral("Cancelled session setup for ") + phoneId()));
    EXPECT_TRUE(logged(QStringLiteral("Disconnect from: ") + phoneId()));
    EXPECT_TRUE(timers[0].cancelled());

    // Retiring stopped the capture the attempt was waiting for: the attempt ends there.
    releaseCapture();
    ASSERT_TRUE(waitForLog(QStringLiteral("Failed to start screen capture for ") + phoneId()));
    ASSERT_TRUE(zibtest::waitUntil([&] { return captureEvent("dispose stream1"); })); // nobody needs it now
    ASSERT_TRUE(pingThrough());
    EXPECT_TRUE(sessions.empty());
    EXPECT_EQ(countFromHost("webrtc_offer"), 0);

    // A second disconnect finds nothing to retire.
    send("disconnect");
    EXPECT_TRUE(waitForLog(QStringLiteral("Ignoring disconnect from unknown device")));
}

TEST_F(RemoteSessionLifecycleTest, ReconnectClosesTheOldSessionBeforeTheNewAcknowledgement) {
    connectPhone();
    auto& first = *connections[0];
    zibtest::rtc::fire(first.onConnectionState, PcState::Connected);
    // The old session's close now hangs on this channel until the test completes pendingClose,
    // which keeps the reset open long enough to look at.
    first.channel("input")->holdClose = true;

    send("connect");
    ASSERT_TRUE(
        waitForLog(QStringLiteral("Reconnect from ") + phoneId() + QStringLiteral(", resetting session")));
    EXPECT_TRUE(logged(QStringLiteral("Cleaning up session for ") + phoneId()));
    // The pong gets through while the reset is still pending, so waiting for the old session does
    // not block other messages from the same phone.
    ASSERT_TRUE(pingThrough());
    EXPECT_EQ(countFromHost("connect_ack"), 1); // held back while the old session closes
    EXPECT_EQ(sessions.size(), 1u);

    first.channel("input")->pendingClose.complete();
    ASSERT_TRUE(waitForFromHost("webrtc_offer", 2));
    // The pong between the two pairs shows the order: the second acknowledgement was sent only
    // after the close had completed.
    EXPECT_EQ(typesFromHost(), (std::vector<std::string>{"connect_ack", "webrtc_offer", "pong", "connect_ack",
                                                         "webrtc_offer"}));
    EXPECT_EQ(journalCount("close pc"), 1);
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[1]->generation(), 2u);
    EXPECT_TRUE(captureEvent("stop video1") == false); // the capture kept running for the new session
}

// Four firings in turn: without a session, with an unconnected one, with a connected one whose
// state is held back, and with a timer from an earlier connect. Only the first two may retire
// anything.
TEST_F(RemoteSessionLifecycleTest, SetupDeadline) {
    const QString retiring = QStringLiteral("Session setup for ") + phoneId() +
                             QStringLiteral(" did not connect within 0:00:30.000000 (state: %1), retiring");

    // Before a session exists.
    holdCapture = true;
    send("connect");
    ASSERT_TRUE(zibtest::waitUntil([&] { return !heldCaptures.empty(); }));
    ASSERT_EQ(timers.size(), 1u);
    timers[0].fire();
    EXPECT_TRUE(waitForLog(retiring.arg(QStringLiteral("no session"))));
    EXPECT_TRUE(waitForLog(QStringLiteral("Cancelled session setup for ") + phoneId()));
    // Releasing also clears holdCapture, without which connectPhone below would wait for an offer
    // that cannot come.
    releaseCapture();
    ASSERT_TRUE(waitForLog(QStringLiteral("Failed to start screen capture for ") + phoneId()));
    EXPECT_TRUE(sessions.empty());

    // With a session that has not connected.
    connectPhone();
    // No connection state has been fired for this session, so the message reports it as "new".
    timers[1].fire();
    EXPECT_TRUE(waitForLog(retiring.arg(QStringLiteral("new"))));
    ASSERT_TRUE(zibtest::waitUntil([&] { return journalCount("close pc") == 1; }));

    // After the session connected but before the manager heard of it: nothing.
    holdStates = true;
    connectPhone();
    // The third connect has connections[1] but timers[2], since the first attempt armed a timer
    // without ever creating a connection. The manager has not been told of this state, so the
    // timer is still armed and firing it must consult the session itself.
    zibtest::rtc::fire(connections[1]->onConnectionState, PcState::Connected);
    timers[2].fire();
    ASSERT_TRUE(pingThrough());
    // The two lines come from the first two firings, and the one close is that of the second
    // attempt's session. A third of either would mean that a connected session was retired.
    EXPECT_EQ(log.messages(kSource).filter(QStringLiteral(" did not connect within ")).size(), 2);
    EXPECT_EQ(journalCount("close pc"), 1);

    // A deadline of a superseded generation does nothing either.
    timers[0].fire();
    ASSERT_TRUE(pingThrough());
    EXPECT_EQ(journalCount("close pc"), 1);
}

TEST_F(RemoteSessionLifecycleTest, StateChanges) {
    connectPhone();
    connectPhone();
    ASSERT_EQ(sessions.size(), 2u);
    const QString prefix = QLatin1Char('[') + phoneId() + QStringLiteral("] ");

    // A state of the replaced session is ignored.
    manager->onSessionStateChanged(phoneId(), 1, PcState::Failed);
    EXPECT_TRUE(logged(prefix + QStringLiteral("Ignoring state from superseded session: failed")));
    ASSERT_TRUE(pingThrough());
    EXPECT_EQ(journalCount("close pc"), 1); // only the first session's own close
    EXPECT_FALSE(timers[1].cancelled());

    // Connecting changes nothing; a failure of the current one cleans it up and stops the capture.
    zibtest::rtc::fire(connections[1]->onConnectionState, PcState::Connecting);
    EXPECT_TRUE(logged(prefix + QStringLiteral("WebRTC state: connecting")));
    EXPECT_FALSE(timers[1].cancelled());
    zibtest::rtc::fire(connections[1]->onConnectionState, PcState::Failed);
    // The timer is cancelled within the call that reports the failure. The close and the end of
    // the capture follow later, so those are waited for.
    EXPECT_TRUE(timers[1].cancelled());
    ASSERT_TRUE(waitForLog(QStringLiteral("Cleaning up session for ") + phoneId()));
    ASSERT_TRUE(zibtest::waitUntil([&] { return journalCount("close pc") == 2; }));
    ASSERT_TRUE(zibtest::waitUntil([&] { return captureEvent("dispose stream1"); }));

    // Nothing is left to answer.
    send("webrtc_answer", {{"sdp", "late"}});
    EXPECT_TRUE(waitForLog(QStringLiteral("WebRTC answer for unknown session: ") + phoneId()));
    send("webrtc_ice_candidate", {{"candidate", "candidate:1"}, {"sdpMLineIndex", 0}});
    EXPECT_TRUE(waitForLog(QStringLiteral("ICE candidate for unknown session: ") + phoneId()));
}

TEST_F(RemoteSessionLifecycleTest, ASessionThatFailsToInitializeIsClosedAndTheAttemptEnds) {
    rtcFactory.failCreate = true;
    send("connect");
    ASSERT_TRUE(waitForLog(QStringLiteral("Failed to initialize session for ") + phoneId()));
    ASSERT_TRUE(zibtest::waitUntil([&] { return captureEvent("dispose stream1"); }));
    EXPECT_TRUE(timers[0].cancelled());
    ASSERT_TRUE(pingThrough());
    EXPECT_EQ(countFromHost("webrtc_offer"), 0);

    // The phone may try again; the deadline of the failed attempt is gone.
    rtcFactory.failCreate = false;
    connectPhone();
    // The failed attempt used up generation 1, so a late event from it cannot be mistaken for one
    // from this session.
    EXPECT_EQ(sessions.back()->generation(), 2u);
}

TEST_F(RemoteSessionLifecycleTest, RenegotiationRestartsIceAndSendsANewOffer) {
    connectPhone();
    send("webrtc_request_renegotiation");
    ASSERT_TRUE(waitForFromHost("webrtc_offer", 2));
    // Both offers were made on the same connection, so renegotiation keeps the session. Only the
    // second asks for an ICE restart.
    const auto& constraints = connections[0]->offerConstraints;
    ASSERT_EQ(constraints.size(), 2u);
    EXPECT_FALSE(constraints[0]["mandatory"].contains("IceRestart"));
    EXPECT_EQ(constraints[1]["mandatory"]["IceRestart"], true);
    EXPECT_EQ(fromHost().back().second["sdp"], "sdp-2");
}

TEST_F(RemoteSessionLifecycleTest, AnUnpairedDeviceIsIgnored) {
    // The signaling client refuses unpaired senders itself; the manager checks again.
    const QString stranger = QStringLiteral("stranger");
    // Calling the manager directly bypasses the signaling client, so it is the manager's own
    // pairing check that is tested.
    manager->onConnectRequest(stranger, {{"apnsToken", "token"}});
    EXPECT_TRUE(waitForLog(QStringLiteral("Ignoring connect request from unpaired device: ") + stranger));
    // Work already queued gets a chance to run before the checks that nothing happened. The token
    // must not be stored either, so the pairing check has to come before any side effect.
    zibtest::drainEvents();
    EXPECT_TRUE(sessions.empty());
    EXPECT_TRUE(timers.empty());
    EXPECT_FALSE(devices.touched());
    EXPECT_TRUE(DeviceStorage::shared().getApnsTokens().isEmpty());
}

} // namespace
