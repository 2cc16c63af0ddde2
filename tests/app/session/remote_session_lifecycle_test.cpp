// The session manager admitting and retiring a paired phone: the phone talks
// to the host through the real relay; sessions run on the recording WebRTC
// fake, the screen capture on fake media devices, and the setup deadline is a
// timer the test fires by hand.

#include "tests/app/session/session_manager_fixture.h"

using namespace zibtest;

namespace {

using RemoteSessionLifecycleTest = SessionManagerTest;

TEST_F(RemoteSessionLifecycleTest, ConnectAcknowledgesAndOffersWithTheIceServers) {
    send("connect", {{"apnsToken", "push-token"}});
    ASSERT_TRUE(waitForFromHost("webrtc_offer"));
    EXPECT_EQ(DeviceStorage::shared().getApnsTokens().value(phoneId()), QStringLiteral("push-token"));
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
    ASSERT_TRUE(zibtest::waitUntil([&] { return !pc.remoteCandidates.empty(); }));
    ASSERT_EQ(pc.remoteDescriptions.size(), 1u);
    EXPECT_EQ(pc.remoteDescriptions[0].sdp, "answer-sdp");
    EXPECT_EQ(pc.remoteCandidates[0].sdpMid, "0");
    zibtest::rtc::fire(pc.onIceCandidate,
                       zib::rtc::IceCandidate{"candidate:2 1 udp 2 10.0.0.2 9 typ host", "1", 1});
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
    holdCapture = true;
    for (int i = 0; i < 3; ++i) {
        send("connect");
    }
    ASSERT_TRUE(waitForFromHost("connect_ack", 3));
    releaseCapture();
    ASSERT_TRUE(waitForFromHost("webrtc_offer"));
    ASSERT_TRUE(pingThrough());
    EXPECT_EQ(countFromHost("webrtc_offer"), 1);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]->generation(), 3u);
    const QString stale = QStringLiteral("Session setup for ") + phoneId() + QStringLiteral(" became stale");
    EXPECT_EQ(log.messages(kSource).count(stale), 2);
    EXPECT_EQ(devices.requests.size(), 1u); // one shared capture
}

TEST_F(RemoteSessionLifecycleTest, DisconnectWhileCaptureStartsCancelsTheSetup) {
    holdCapture = true;
    send("connect");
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
    first.channel("input")->holdClose = true;

    send("connect");
    ASSERT_TRUE(
        waitForLog(QStringLiteral("Reconnect from ") + phoneId() + QStringLiteral(", resetting session")));
    EXPECT_TRUE(logged(QStringLiteral("Cleaning up session for ") + phoneId()));
    ASSERT_TRUE(pingThrough());
    EXPECT_EQ(countFromHost("connect_ack"), 1); // held back while the old session closes
    EXPECT_EQ(sessions.size(), 1u);

    first.channel("input")->pendingClose.complete();
    ASSERT_TRUE(waitForFromHost("webrtc_offer", 2));
    EXPECT_EQ(typesFromHost(), (std::vector<std::string>{"connect_ack", "webrtc_offer", "pong", "connect_ack",
                                                         "webrtc_offer"}));
    EXPECT_EQ(journalCount("close pc"), 1);
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[1]->generation(), 2u);
    EXPECT_TRUE(captureEvent("stop video1") == false); // the capture kept running for the new session
}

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
    releaseCapture();
    ASSERT_TRUE(waitForLog(QStringLiteral("Failed to start screen capture for ") + phoneId()));
    EXPECT_TRUE(sessions.empty());

    // With a session that has not connected.
    connectPhone();
    timers[1].fire();
    EXPECT_TRUE(waitForLog(retiring.arg(QStringLiteral("new"))));
    ASSERT_TRUE(zibtest::waitUntil([&] { return journalCount("close pc") == 1; }));

    // After the session connected but before the manager heard of it: nothing.
    holdStates = true;
    connectPhone();
    zibtest::rtc::fire(connections[1]->onConnectionState, PcState::Connected);
    timers[2].fire();
    ASSERT_TRUE(pingThrough());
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
    EXPECT_EQ(sessions.back()->generation(), 2u);
}

TEST_F(RemoteSessionLifecycleTest, RenegotiationRestartsIceAndSendsANewOffer) {
    connectPhone();
    send("webrtc_request_renegotiation");
    ASSERT_TRUE(waitForFromHost("webrtc_offer", 2));
    const auto& constraints = connections[0]->offerConstraints;
    ASSERT_EQ(constraints.size(), 2u);
    EXPECT_FALSE(constraints[0]["mandatory"].contains("IceRestart"));
    EXPECT_EQ(constraints[1]["mandatory"]["IceRestart"], true);
    EXPECT_EQ(fromHost().back().second["sdp"], "sdp-2");
}

TEST_F(RemoteSessionLifecycleTest, AnUnpairedDeviceIsIgnored) {
    // The signaling client refuses unpaired senders itself; the manager checks again.
    const QString stranger = QStringLiteral("stranger");
    manager->onConnectRequest(stranger, {{"apnsToken", "token"}});
    EXPECT_TRUE(waitForLog(QStringLiteral("Ignoring connect request from unpaired device: ") + stranger));
    zibtest::drainEvents();
    EXPECT_TRUE(sessions.empty());
    EXPECT_TRUE(timers.empty());
    EXPECT_FALSE(devices.touched());
    EXPECT_TRUE(DeviceStorage::shared().getApnsTokens().isEmpty());
}

} // namespace
