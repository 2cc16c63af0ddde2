/*
 * Tests the session's logic against fake connections, channels and tracks, with no network or
 * media behind them. The fixture's factory supplies the fake connection; tests change channel
 * states and buffer levels or fire callbacks, then read what the fakes collected, what the
 * delegate was told and what was logged. Tests that need open channels start with ready(), which
 * also empties the delegate's events. The session drains its input queue on its own time, so those
 * tests wait on read counters and sent lists in the fakes.
 */
#include "app/core/log_service.h"
#include "app/identity/device_storage.h"
#include "app/session/client_session.h"
#include "protocol/chunked_codec.h"
#include "tests/app/core/log_mark.h"
#include "tests/app/identity/fake_private_key_store.h"
#include "tests/app/identity/test_storage.h"
#include "tests/app/session/fake_rtc.h"
#include "tests/app/session/recording_session_delegate.h"
#include "tests/support/async_test.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace zib;
using namespace std::chrono_literals;
using zibtest::rtc::FakeDataChannel;
using zibtest::rtc::FakePeerConnection;
using DCState = rtc::DataChannelState;

namespace {

const QString kStun = QStringLiteral("stun:stun.l.google.com:19302");

// Lets the drain loop look at the channel a few more times.
void letDrainLoopPoll(const FakeDataChannel& channel, int polls = 3) {
    // Counts from the reads made so far, so the wait ends only after the loop has really looked
    // again. Without it, a check that nothing was sent could pass just because the loop had not
    // run. It needs a message in the queue, or nothing polls.
    const int target = channel.bufferedReads + polls;
    ASSERT_TRUE(zibtest::waitUntil([&] { return channel.bufferedReads >= target; }));
}

class ClientSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        zibtest::runAsync(LogService::shared().initialize());
        // These variables belong to the process, so values from the developer's shell or another
        // test would change the ICE servers.
        unsetTurn();
        // Marked after the set-up, so its log lines do not take part in the tests' searches and
        // counts.
        log.emplace();
    }
    void TearDown() override {
        unsetTurn();
        // Done after every test, so storage put in place by one does not carry over to the next.
        DeviceStorage::setSharedForTesting();
    }
    static void unsetTurn() {
        for (const char* name : {"TURN_SERVER_URL", "TURN_SERVER_USERNAME", "TURN_SERVER_PASSWORD"}) {
            qunsetenv(name);
        }
    }

    // The 7 is the session's generation, which comes back as "g7" in the delegate's events. A
    // second call replaces the session, as the tests with several rows do.
    ClientSession& make(const QString& id = QStringLiteral("phone")) {
        session = std::make_shared<ClientSession>(delegate, id, 7, factory);
        return *session;
    }
    bool initialize(std::shared_ptr<rtc::MediaStreamTrack> audio = nullptr) {
        // A test that needs its own id calls make() first; otherwise a session named "phone" is
        // built here.
        if (!session) {
            make();
        }
        return zibtest::runAsync(session->initialize(video, stream, std::move(audio)));
    }
    // An initialised session whose three channels are open.
    ClientSession& ready() {
        // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
        // returns void.
        EXPECT_TRUE(initialize());
        for (const char* label : {"input", "data", "terminal"}) {
            channel(label).setState(DCState::Open);
        }
        // Drops the three "open" events, so tests can compare the whole list from an empty start.
        delegate.events.clear();
        return *session;
    }
    // Needs a connection, so it is valid only after initialize() has asked the factory for one.
    FakePeerConnection& pc() { return *factory.last; }
    FakeDataChannel& channel(const char* label) { return *pc().channel(label); }
    bool logged(const QString& text, const QString& id = QStringLiteral("phone")) const {
        // The id is part of the searched text, so a line from another session does not count.
        return log->has(QStringLiteral("[Session] [") + id + QStringLiteral("] ") + text);
    }

    zibtest::rtc::FakeFactory factory;
    zibtest::RecordingSessionDelegate delegate;
    std::shared_ptr<rtc::MediaStreamTrack> video = std::make_shared<zibtest::rtc::FakeTrack>("video");
    std::shared_ptr<rtc::MediaStream> stream = std::make_shared<zibtest::rtc::FakeStream>();
    // Declared after the factory and the delegate it is given, so it is destroyed before them.
    std::shared_ptr<ClientSession> session;
    std::optional<zibtest::LogMark> log;
};

// Connection set-up.

TEST_F(ClientSessionTest, IceServersFollowTheEnvironment) {
    struct Case {
        const char* url;
        const char* username;
        const char* password;
        nlohmann::json turnEntry; // null: STUN alone
    };
    const nlohmann::json stun = {{"urls", kStun.toStdString()}};
    // A blank URL means no TURN entry even when credentials are set. Values are trimmed, and a
    // blank username is left out while the password is kept.
    const Case cases[] = {
        {nullptr, nullptr, nullptr, nullptr},
        {"   ", "user", "secret", nullptr},
        {" turn:turn.example.net:3478 ", nullptr, nullptr, {{"urls", "turn:turn.example.net:3478"}}},
        {"turn:turn.example.net:3478",
         " user ",
         "secret",
         {{"urls", "turn:turn.example.net:3478"}, {"username", "user"}, {"credential", "secret"}}},
        {"turn:turn.example.net:3478",
         "  ",
         "secret",
         {{"urls", "turn:turn.example.net:3478"}, {"credential", "secret"}}},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(row);
        // A null value in a row sets nothing, so the previous row's variables have to be removed
        // first.
        unsetTurn();
        const std::pair<const char*, const char*> values[] = {{"TURN_SERVER_URL", c.url},
                                                              {"TURN_SERVER_USERNAME", c.username},
                                                              {"TURN_SERVER_PASSWORD", c.password}};
        for (const auto& [name, value] : values) {
            if (value) {
                qputenv(name, value);
            }
        }
        nlohmann::json expected = nlohmann::json::array({stun});
        if (!c.turnEntry.is_null()) {
            expected.push_back(c.turnEntry);
        }
        // Checked twice: here as the static result and below as the configuration the connection
        // was really created with.
        EXPECT_EQ(ClientSession::iceServers(), expected);

        // A new id for each row, because the log still holds the earlier rows' lines and they
        // would match too.
        const QString id = QStringLiteral("ice-%1").arg(row++);
        make(id);
        ASSERT_TRUE(initialize());
        EXPECT_EQ(pc().configuration,
                  (nlohmann::json{{"iceServers", expected}, {"sdpSemantics", "unified-plan"}}));
        const QString list =
            c.turnEntry.is_null()
                ? QStringLiteral("[") + kStun + QStringLiteral("] (TURN: false)")
                : QStringLiteral("[") + kStun + QStringLiteral(", turn:turn.example.net:3478] (TURN: true)");
        EXPECT_TRUE(logged(QStringLiteral("ICE servers: ") + list, id)) << log->text().toStdString();
        EXPECT_FALSE(log->text().contains(QStringLiteral("secret"))); // credentials are never logged
    }
}

TEST_F(ClientSessionTest, ChannelsComeBeforeTracksWithTheirDeliveryRules) {
    ASSERT_TRUE(initialize(std::make_shared<zibtest::rtc::FakeTrack>("audio")));
    // Channels and tracks write to one shared journal, which is what makes their order relative to
    // each other visible.
    EXPECT_EQ(*factory.journal, (std::vector<std::string>{"channel input", "channel data", "channel terminal",
                                                          "track video", "track audio"}));
    struct Expected {
        const char* label;
        std::optional<int> maxRetransmits;
    };
    for (const auto& [label, retransmits] :
         {Expected{"input", 3}, Expected{"data", {}}, Expected{"terminal", {}}}) {
        SCOPED_TRACE(label);
        const auto& settings = channel(label).settings;
        EXPECT_TRUE(settings.ordered);
        EXPECT_EQ(settings.maxRetransmits, retransmits);
        // WebRTC accepts a retransmit limit or a packet lifetime, not both, so the lifetime has to
        // stay unset.
        EXPECT_EQ(settings.maxPacketLifeTime, std::nullopt);
        EXPECT_EQ(settings.protocol, "sctp");
        // Not negotiated means the channel is announced in-band, and the phone receives it through
        // its data channel callback.
        EXPECT_FALSE(settings.negotiated);
    }
    EXPECT_TRUE(logged(QStringLiteral("Session initialized")));
    EXPECT_EQ(session->connectionState(), rtc::PeerConnectionState::New);
}

TEST_F(ClientSessionTest, VideoEncodingIsLimitedToTheStreamQuality) {
    QTemporaryDir dir;
    zibtest::FakePrivateKeyStore::Contents keys;
    // Gives the test its own storage in a temporary directory, so setting the quality does not
    // touch real settings.
    zibtest::useTestStorage(QStringLiteral("http://127.0.0.1:1"), dir.path(), keys);
    zibtest::runAsync(DeviceStorage::shared().initialize());
    // Has to be stored before initialize(), which applies the encoding limits.
    zibtest::runAsync(DeviceStorage::shared().setStreamQuality(2.5));

    ASSERT_TRUE(initialize());
    const auto& sender = *pc().senders.at(0);
    ASSERT_EQ(sender.applied.size(), 1u);
    ASSERT_EQ(sender.applied[0].encodings.size(), 1u);
    const auto& encoding = sender.applied[0].encodings[0];
    EXPECT_EQ(encoding.maxBitrate, 8'000'000);
    // The quality is used as a divisor: at 2.5, a 1920x1080 screen is sent as 768x432. The bitrate
    // limit is a separate value.
    EXPECT_EQ(encoding.scaleResolutionDownBy, 2.5);
    EXPECT_TRUE(encoding.active);
}

TEST_F(ClientSessionTest, EncodingProblemsDoNotStopInitialisation) {
    struct Case {
        const char* id;
        std::function<void(FakePeerConnection&)> prepare;
        const char* line; // nullptr: nothing is logged about it
        std::size_t applied;
    };
    // Each row breaks one optional step. Without encodings there is nothing to set and nothing to
    // log; refused parameters leave none applied; refused codecs still leave one, since the two
    // steps do not depend on each other.
    const Case cases[] = {
        {"no-encodings", [](FakePeerConnection& c) { c.senderEncodings.clear(); }, nullptr, 0},
        {"bad-parameters", [](FakePeerConnection& c) { c.failSenderParameters = true; },
         "Failed to set encoding: parameters refused", 0},
        {"bad-codecs", [](FakePeerConnection& c) { c.failCodecPreferences = true; },
         "Failed to set codec preferences: codec refused", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const QString id = QString::fromLatin1(c.id);
        // The hook changes the fake connection the factory makes next, so it is set before
        // initialize().
        factory.prepare = c.prepare;
        make(id);
        ASSERT_TRUE(initialize());
        EXPECT_EQ(pc().senders.at(0)->applied.size(), c.applied);
        EXPECT_TRUE(logged(QStringLiteral("Session initialized"), id));
        if (c.line) {
            EXPECT_TRUE(logged(QString::fromLatin1(c.line), id)) << log->text().toStdString();
        } else {
            // The silent row is checked by the absence of a "Failed" line with its own id.
            EXPECT_EQ(log->count(QStringLiteral("[") + id + QStringLiteral("] Failed")), 0);
        }
    }
}

TEST_F(ClientSessionTest, CodecsArePreferredVp9FirstThenEveryH264ThenTheRest) {
    using zibtest::rtc::codec;
    struct Case {
        std::vector<rtc::RtpCodecCapability> capabilities;
        std::vector<std::string> expected; // mime type + fmtp
    };
    // In the first row VP9 with profile 0 moves to the front, while profile 2 stays among the rest
    // in its old place. The second row shows that names are compared without regard to case and
    // that VP9 without a profile also goes first. The order within each group is kept.
    const Case cases[] = {
        {{codec("video/VP9", "profile-id=0"), codec("video/H264"), codec("video/VP9", "profile-id=2"),
          codec("video/AV1")},
         {"video/VP9 profile-id=0", "video/H264 ", "video/VP9 profile-id=2", "video/AV1 "}},
        {{codec("video/VP8"), codec("video/H264", "a"), codec("video/vp9"), codec("video/h264", "b")},
         {"video/vp9 ", "video/H264 a", "video/h264 b", "video/VP8 "}},
        {{codec("video/VP8"), codec("video/rtx")}, {"video/VP8 ", "video/rtx "}},
        {{}, {}},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(row++);
        factory.videoCodecs = c.capabilities;
        make();
        // The audio track gives the connection a second transceiver, needed to show that it is
        // left alone.
        ASSERT_TRUE(initialize(std::make_shared<zibtest::rtc::FakeTrack>("audio")));
        const auto& video = *pc().transceiverList.at(0);
        const auto& audio = *pc().transceiverList.at(1);
        EXPECT_FALSE(audio.preferences) << "only video transceivers get preferences";
        // With no capabilities to sort, the preferences must stay unset, which is different from
        // setting an empty list.
        if (c.expected.empty()) {
            EXPECT_FALSE(video.preferences);
            continue;
        }
        ASSERT_TRUE(video.preferences);
        std::vector<std::string> order;
        for (const auto& codec : *video.preferences) {
            // A codec without parameters leaves a trailing space, hence "video/H264 " in the
            // expected lists.
            order.push_back(codec.mimeType + " " + codec.sdpFmtpLine);
        }
        EXPECT_EQ(order, c.expected);
    }
}

TEST_F(ClientSessionTest, FailedInitialisationIsLoggedAndReported) {
    factory.failCreate = true;
    // The factory's exception ends up as a false result and a log line; it does not reach the
    // caller.
    EXPECT_FALSE(initialize());
    EXPECT_TRUE(logged(QStringLiteral("Failed to initialize: no peer connection today")));
    EXPECT_FALSE(logged(QStringLiteral("Session initialized")));
}

// Offers, answers and candidates.

TEST_F(ClientSessionTest, OffersAskForNoMediaAndMayRestartIce) {
    ready();
    zibtest::runAsync(session->createOffer());
    zibtest::runAsync(session->createOffer(true));
    // The plain offer has no "IceRestart" key at all, rather than one set to false.
    const nlohmann::json plain = {
        {"mandatory", {{"OfferToReceiveAudio", false}, {"OfferToReceiveVideo", false}}}};
    const nlohmann::json restart = {
        {"mandatory",
         {{"OfferToReceiveAudio", false}, {"OfferToReceiveVideo", false}, {"IceRestart", true}}}};
    EXPECT_EQ(pc().offerConstraints, (std::vector<nlohmann::json>{plain, restart}));
    // Each offer is set as the local description and also passed to the delegate; the two lists
    // must grow together.
    ASSERT_EQ(pc().localDescriptions.size(), 2u);
    EXPECT_EQ(pc().localDescriptions[1].sdp, "sdp-2");
    EXPECT_EQ(delegate.events, (std::vector<std::string>{"phone: offer sdp-1", "phone: offer sdp-2"}));

    pc().failCreateOffer = true;
    zibtest::runAsync(session->createOffer());
    EXPECT_TRUE(logged(QStringLiteral("Failed to create offer: no offer")));
    // Still two: a failed offer is logged, and the delegate hears nothing of it.
    EXPECT_EQ(delegate.offers.size(), 2u);
}

TEST_F(ClientSessionTest, AnswersAndRemoteCandidatesReachTheConnection) {
    ready();
    zibtest::runAsync(session->setRemoteAnswer(QStringLiteral("v=0 answer")));
    ASSERT_EQ(pc().remoteDescriptions.size(), 1u);
    // The caller passes only the SDP text; the session adds the type.
    EXPECT_EQ(pc().remoteDescriptions[0].type, "answer");
    EXPECT_EQ(pc().remoteDescriptions[0].sdp, "v=0 answer");

    zibtest::runAsync(session->addIceCandidate(QStringLiteral("candidate:1 1 udp 1 10.77.0.2 5000 typ host"),
                                               QStringLiteral("0"), 0));
    ASSERT_EQ(pc().remoteCandidates.size(), 1u);
    EXPECT_EQ(pc().remoteCandidates[0].sdpMid, "0");
    EXPECT_EQ(pc().remoteCandidates[0].sdpMLineIndex, 0);

    pc().failRemoteDescription = true;
    zibtest::runAsync(session->setRemoteAnswer(QStringLiteral("bad")));
    // runAsync() returns normally here, so the refusal stays inside the session as a log line.
    EXPECT_TRUE(logged(QStringLiteral("Failed to set remote answer: bad answer")));
}

TEST_F(ClientSessionTest, CandidateSummaries) {
    // A summary has the type, the transport in lower case and the address if it is IPv4; a
    // ".local" name or an IPv6 address is left out. Only relay candidates get "(TURN)". Text that
    // cannot be parsed becomes "unknown/?", and an empty one "empty".
    const std::pair<const char*, const char*> cases[] = {
        {"candidate:1 1 udp 2122260223 192.168.1.5 54321 typ host generation 0", "host/udp 192.168.1.5"},
        {"candidate:2 1 UDP 1686052607 203.0.113.7 40000 typ srflx raddr 0.0.0.0 rport 0",
         "srflx/udp 203.0.113.7"},
        {"candidate:3 1 udp 41885439 198.51.100.2 3478 typ relay raddr 203.0.113.7 rport 40000",
         "relay/udp 198.51.100.2 (TURN)"},
        {"candidate:4 1 TCP 1518280447 1f0e3c1a.local 9 typ host tcptype active", "host/tcp"},
        {"candidate:5 1 udp 2122262783 2001:db8::1 5000 typ relay", "relay/udp (TURN)"},
        {"nothing useful", "unknown/?"},
        {"", "empty"},
    };
    ready();
    int row = 0;
    for (const auto& [candidate, summary] : cases) {
        SCOPED_TRACE(candidate);
        // A fresh mark for each row, so a line from an earlier candidate cannot satisfy this one.
        zibtest::LogMark mark;
        zibtest::runAsync(session->addIceCandidate(QString::fromLatin1(candidate), std::nullopt, row++));
        EXPECT_TRUE(mark.has(QStringLiteral("[Session] [phone] Remote ICE candidate: ") + summary))
            << mark.text().toStdString();
    }

    // Local candidates are summarised the same way and passed on.
    zibtest::rtc::fire(pc().onIceCandidate, rtc::IceCandidate{cases[2].first, "0", 0});
    EXPECT_TRUE(logged(QStringLiteral("ICE candidate: relay/udp 198.51.100.2 (TURN)")));
    ASSERT_EQ(delegate.candidates.size(), 1u);
    // Only the log gets the summary; the delegate receives the full candidate text, which the
    // other side needs.
    EXPECT_EQ(delegate.candidates[0].candidate, cases[2].first);
}

TEST_F(ClientSessionTest, ConnectionEventsAreLoggedAndStatesPassedOn) {
    ready();
    zibtest::rtc::fire(pc().onIceGatheringState, rtc::IceGatheringState::Gathering);
    zibtest::rtc::fire(pc().onIceConnectionState, rtc::IceConnectionState::Failed);
    zibtest::rtc::fire(pc().onConnectionState, rtc::PeerConnectionState::Connected);
    EXPECT_TRUE(logged(QStringLiteral("ICE gathering: gathering")));
    EXPECT_TRUE(logged(QStringLiteral("ICE connection state: failed")));
    // A failed ICE state gets this second line in addition to the plain state line.
    EXPECT_TRUE(logged(QStringLiteral("ICE FAILED - no valid candidate pair")));
    EXPECT_TRUE(logged(QStringLiteral("Connection state: connected")));
    EXPECT_EQ(session->connectionState(), rtc::PeerConnectionState::Connected);
    // Three events were fired but only one is passed on: gathering and ICE states go to the log
    // and no further.
    EXPECT_EQ(delegate.events, (std::vector<std::string>{"phone: state connected g7"}));
}

// Video pause.

TEST_F(ClientSessionTest, PausingVideoTogglesTheFirstEncoding) {
    make();
    zibtest::runAsync(session->setVideoPaused(true)); // no sender yet: nothing
    // Keeps the session made above, because initialize() builds one only when there is none.
    ready();
    auto& sender = *pc().senders.at(0);
    zibtest::runAsync(session->setVideoPaused(true));
    zibtest::runAsync(session->setVideoPaused(false));
    ASSERT_EQ(sender.applied.size(), 3u); // the limit at start, then pause and resume
    EXPECT_FALSE(sender.applied[1].encodings[0].active);
    EXPECT_TRUE(sender.applied[2].encodings[0].active);
    EXPECT_EQ(sender.applied[2].encodings[0].maxBitrate, 8'000'000); // the rest is kept
    EXPECT_TRUE(logged(QStringLiteral("Video paused")));
    EXPECT_TRUE(logged(QStringLiteral("Video resumed")));

    // From here the sender refuses new parameters. Both directions must log their own message and
    // return normally.
    sender.failSetParameters = true;
    zibtest::runAsync(session->setVideoPaused(true));
    zibtest::runAsync(session->setVideoPaused(false));
    EXPECT_TRUE(logged(QStringLiteral("Failed to pause video: parameters refused")));
    EXPECT_TRUE(logged(QStringLiteral("Failed to resume video: parameters refused")));
}

TEST_F(ClientSessionTest, PausingASenderWithoutEncodingsDoesNothing) {
    // Has to be set before ready(), which creates the connection.
    factory.prepare = [](FakePeerConnection& connection) { connection.senderEncodings.clear(); };
    ready();
    // Placed after ready(), so the lines from initialisation are not counted and silence can be
    // checked.
    zibtest::LogMark mark;
    zibtest::runAsync(session->setVideoPaused(true));
    EXPECT_TRUE(pc().senders.at(0)->applied.empty());
    EXPECT_EQ(mark.count(QStringLiteral("[phone]")), 0) << mark.text().toStdString();
}

// Channel events.

TEST_F(ClientSessionTest, ChannelEventsReachTheDelegate) {
    // Does not use ready(), because the "open" events it would clear are part of what is checked
    // here.
    ASSERT_TRUE(initialize());
    for (const char* label : {"input", "data", "terminal"}) {
        // Connecting, like Closing and Closed further down, leaves no entry in the expected list;
        // of the states only Open is reported.
        channel(label).setState(DCState::Connecting);
        channel(label).setState(DCState::Open);
    }
    channel("input").receiveText(R"({"type":"tap"})");
    // Binary data on "input" has no entry below either: the session drops it.
    channel("input").receiveBinary({1, 2});
    // A message in a single chunk. The delegate gets the text from inside the envelope, marked
    // with the generation.
    channel("data").receiveText(protocol::buildChunkEnvelope(0, "abc", R"({"type":"big"})", 1).dump());
    channel("terminal").receiveBinary({3, 'l', 's'});
    // Text on "terminal" is reported in the same way as text on "input"; only binary frames have a
    // route of their own.
    channel("terminal").receiveText(R"({"type":"terminal_list"})");
    channel("input").setState(DCState::Closing);
    channel("input").setState(DCState::Closed);
    EXPECT_EQ(delegate.events, (std::vector<std::string>{
                                   "phone: input open",
                                   "phone: data open",
                                   "phone: terminal open",
                                   R"(phone: message {"type":"tap"})",
                                   R"(phone: data g7 {"type":"big"})",
                                   "phone: terminal 3 byte(s)",
                                   R"(phone: message {"type":"terminal_list"})",
                               }));
}

// The "input" send queue.

TEST_F(ClientSessionTest, InputMessagesWaitForBufferSpaceInOrder) {
    ready();
    auto& input = channel("input");
    // Above the direct-send limit, so the message is queued and the drain loop starts polling.
    input.buffered = 300'000;
    session->sendDataChannelMessage("first");
    EXPECT_TRUE(input.sentTexts.empty());

    input.buffered = 100'000; // room for a direct send, but something is queued
    // Sending this one directly would let it overtake "first", so while anything is queued, new
    // messages join the end.
    session->sendDataChannelMessage("second");
    letDrainLoopPoll(input);
    EXPECT_TRUE(input.sentTexts.empty()) << "the loop resumes only below 65,536";

    // The resume mark itself is still too much: the loop waits at 65,536 and sends at 65,535.
    input.buffered = 65'536;
    letDrainLoopPoll(input);
    EXPECT_TRUE(input.sentTexts.empty());

    input.buffered = 65'535;
    ASSERT_TRUE(zibtest::waitUntil([&] { return input.sentTexts.size() == 2; }));
    EXPECT_EQ(input.sentTexts, (std::vector<std::string>{"first", "second"}));

    // The same level that held "second" back does not matter now. The resume mark applies to a
    // waiting queue, and with nothing waiting only the higher direct limit counts.
    input.buffered = 100'000; // queue empty: straight out
    session->sendDataChannelMessage("third");
    EXPECT_EQ(input.sentTexts.back(), "third");
}

TEST_F(ClientSessionTest, DrainStopsAtTheDirectSendLimitAndResumesLater) {
    ready();
    auto& input = channel("input");
    input.buffered = 300'000;
    std::vector<std::string> messages;
    for (char c = 'a'; c <= 'e'; ++c) {
        messages.push_back(std::string(100'000, c));
        session->sendDataChannelMessage(messages.back());
    }
    // From now on the fake adds each sent message to its buffered amount, as a real channel would
    // when the other side is not reading.
    input.accumulate = true;
    input.buffered = 0;
    // The level before each send is 0, 100,000 and 200,000, which is still allowed. At 300,000 the
    // loop stops with two messages left.
    ASSERT_TRUE(zibtest::waitUntil([&] { return input.sentTexts.size() == 3; }));
    letDrainLoopPoll(input);
    EXPECT_EQ(input.sentTexts.size(), 3u) << "three sends reach 300,000 buffered bytes";
    // The emptied buffer lets the loop pick up the remaining two, still in order.
    input.buffered = 0;
    ASSERT_TRUE(zibtest::waitUntil([&] { return input.sentTexts.size() == 5; }));
    EXPECT_EQ(input.sentTexts, messages);
}

TEST_F(ClientSessionTest, InputMessagesBeyondTheQueueCapAreDroppedWithOneLogLinePerBurst) {
    ready();
    auto& input = channel("input");
    input.buffered = 300'000; // the phone stopped reading
    const std::size_t fitting = 4;
    // A quarter of the cap, so four messages fill the queue and a fifth no longer fits.
    const std::string message(MessageSendQueue::kMaxBytes / fitting, 'm');
    const QString full = QStringLiteral("Input channel send queue full (%1 bytes): dropping messages")
                             .arg(MessageSendQueue::kMaxBytes);
    for (int i = 0; i < 20; ++i) {
        session->sendDataChannelMessage(message);
    }
    // Four of the twenty are queued and sixteen dropped, with one line for all of them. Logging
    // each drop would flood the log when a phone stops reading.
    EXPECT_EQ(log->count(full), 1);

    input.buffered = 0;
    ASSERT_TRUE(zibtest::waitUntil([&] { return input.sentTexts.size() == fitting; }));
    // Gives a message queued by mistake the chance to go out before the count is checked again.
    zibtest::drainEvents();
    EXPECT_EQ(input.sentTexts.size(), fitting) << "only what fitted was queued";

    input.buffered = 300'000; // a new burst is logged again
    // The queue is empty again, so four of the six fit and two are dropped, which makes the second
    // line.
    for (int i = 0; i < 6; ++i) {
        session->sendDataChannelMessage(message);
    }
    EXPECT_EQ(log->count(full), 2);
}

TEST_F(ClientSessionTest, InputMessagesAreDroppedWhenTheChannelIsNotOpen) {
    ASSERT_TRUE(initialize());
    auto& input = channel("input");
    // Dropped rather than kept for later, so it is still missing from the sent texts after the
    // channel opens.
    session->sendDataChannelMessage("while connecting");
    EXPECT_TRUE(input.sentTexts.empty());

    input.setState(DCState::Open);
    input.buffered = 300'000;
    session->sendDataChannelMessage("queued");
    input.setState(DCState::Closed);
    // The loop notices a closed channel only when it reads the state. Reopening before that read
    // would hide the close, and "queued" would then be sent.
    const int looked = input.stateReads;
    ASSERT_TRUE(zibtest::waitUntil([&] { return input.stateReads > looked; })); // the loop saw it closed
    input.setState(DCState::Open);
    input.buffered = 0;
    session->sendDataChannelMessage("fresh");
    EXPECT_EQ(input.sentTexts, (std::vector<std::string>{"fresh"})) << "the queue was discarded";

    input.failTextSends = true; // a refused send is lost, not thrown at the caller
    EXPECT_NO_THROW(session->sendDataChannelMessage("refused"));
}

TEST_F(ClientSessionTest, ChunkedMessagesGoThroughTheWrapperOnlyWhenOpen) {
    ASSERT_TRUE(initialize());
    session->sendChunkedMessage("early");
    EXPECT_TRUE(channel("data").sentTexts.empty());
    // The session looks at the channel's state itself, so an early message causes no warning.
    EXPECT_EQ(log->count(QStringLiteral("Data channel not open")), 0) << "dropped silently";
    channel("data").setState(DCState::Open);
    session->sendChunkedMessage(R"({"type":"x"})");
    ASSERT_EQ(channel("data").sentTexts.size(), 1u);
    // Even a message that fits in one chunk travels in an envelope, so the receiver handles every
    // size in the same way.
    EXPECT_EQ(protocol::ChunkEnvelope::parseJson(channel("data").sentTexts[0]).payload, R"({"type":"x"})");
}

// Terminal frames.

TEST_F(ClientSessionTest, TerminalBytesLeaveAsFramesOfTheSid) {
    struct Case {
        std::size_t payload;
        std::vector<std::size_t> frames;
    };
    // A frame holds at most 14,000 bytes including the sid, so 13,999 of payload. A payload of
    // 14,000 leaves one byte for a second frame of 2, and 28,000 leaves two for a third of 3. No
    // payload still sends the sid alone.
    const Case cases[] = {{0, {1}}, {13'999, {14'000}}, {14'000, {14'000, 2}}, {28'000, {14'000, 14'000, 3}}};
    ready();
    auto& terminal = channel("terminal");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        terminal.sentBinary.clear();
        rtc::Bytes bytes(c.payload + 1);
        bytes[0] = 9;
        for (std::size_t i = 1; i < bytes.size(); ++i) {
            bytes[i] = static_cast<std::uint8_t>(i);
        }
        session->sendTerminalBytes(bytes);
        std::vector<std::size_t> sizes;
        rtc::Bytes joined;
        for (const auto& frame : terminal.sentBinary) {
            sizes.push_back(frame.size());
            EXPECT_EQ(frame.at(0), 9);
            joined.insert(joined.end(), frame.begin() + 1, frame.end());
        }
        EXPECT_EQ(sizes, c.frames);
        // The comparison covers length and content, so neither a missing nor a repeated byte can
        // pass.
        EXPECT_TRUE(std::equal(joined.begin(), joined.end(), bytes.begin() + 1, bytes.end()));
    }
    terminal.sentBinary.clear();
    // Without even a sid there is nothing to address a frame to, so nothing is sent or logged.
    session->sendTerminalBytes(rtc::Bytes{});
    EXPECT_TRUE(terminal.sentBinary.empty());
    EXPECT_EQ(log->count(QStringLiteral("[RTC]")), 0);
}

TEST_F(ClientSessionTest, TerminalSendProblemsAreLoggedNotFatal) {
    ASSERT_TRUE(initialize());
    auto& terminal = channel("terminal");
    // The log counts all 5 bytes, including the sid.
    session->sendTerminalBytes(rtc::Bytes{1, 'a', 'b', 'c', 'd'});
    EXPECT_TRUE(log->has(QStringLiteral("[RTC] Terminal: dropped 5 byte(s) (channel not open)")));
    EXPECT_TRUE(terminal.sentBinary.empty());

    terminal.setState(DCState::Open);
    // Refuses the first binary send only. The 28,001 bytes make three frames, so two are left to
    // arrive.
    terminal.failingBinarySends = {0};
    // Below the level that is worth a log line; the 40,000 further down is above it.
    terminal.buffered = 32'767;
    rtc::Bytes output(28'001, 'x');
    session->sendTerminalBytes(output);
    EXPECT_TRUE(log->has(QStringLiteral("[RTC] Terminal: send error for 14000 byte(s): frame refused")));
    EXPECT_EQ(terminal.sentBinary.size(), 2u) << "the frames after a failed one still go";
    EXPECT_EQ(log->count(QStringLiteral("bufferedAmount=")), 0);

    terminal.buffered = 40'000;
    session->sendTerminalBytes(output);
    // The total is the size of the caller's data. The three frames together have 28,003 bytes,
    // because the sid is sent two more times.
    EXPECT_TRUE(log->has(QStringLiteral("[RTC] Terminal: bufferedAmount=40000B (3 frame(s), total 28001B)")));
}

// Closing.

TEST_F(ClientSessionTest, CloseRunsInOrderAndSilencesTheSession) {
    ready();
    // Own pointers to the connection and channels, so they can still be inspected after the
    // session has let go of them.
    auto connection = factory.last;
    auto input = connection->channel("input");
    auto data = connection->channel("data");
    auto terminal = connection->channel("terminal");
    // Keeps close() waiting at its first channel, so the test can look at the session halfway
    // through.
    input->holdClose = true;
    // Removes the entries from set-up, leaving only what close() does.
    factory.journal->clear();

    auto closing = zib::spawn(session->close());
    // Handlers come off before the first wait, so nothing the connection or "input" does from then
    // on can call back into a closing session.
    EXPECT_EQ(*factory.journal, (std::vector<std::string>{"detach pc", "detach input", "close input"}));
    // While "input" closes, the other channels still deliver; none of it may reach the delegate.
    terminal->receiveBinary({1, 'x'});
    terminal->receiveText("{}");
    data->receiveText(protocol::buildChunkEnvelope(0, "abc", "{}", 1).dump());
    zibtest::drainEvents();
    EXPECT_FALSE(closing.isCompleted());

    input->pendingClose.complete();
    zibtest::await(closing);
    // "data" is detached but has no close entry of its own. The connection closes last, after both
    // awaited channels.
    EXPECT_EQ(*factory.journal,
              (std::vector<std::string>{"detach pc", "detach input", "close input", "detach data",
                                        "detach terminal", "close terminal", "close pc"}));
    EXPECT_EQ(session->connectionState(), rtc::PeerConnectionState::Closed);
    EXPECT_FALSE(connection->hasHandlers());
    EXPECT_TRUE(logged(QStringLiteral("Closing session")));

    // Afterwards every operation finds nothing to work on.
    zibtest::runAsync(session->createOffer());
    // Each late call has to return normally; the lists below show that none of them reached the
    // connection.
    zibtest::runAsync(session->setRemoteAnswer(QStringLiteral("late")));
    zibtest::runAsync(session->addIceCandidate(QStringLiteral("candidate:1"), std::nullopt, 0));
    zibtest::runAsync(session->setVideoPaused(true));
    session->sendDataChannelMessage("late");
    session->sendChunkedMessage("late");
    EXPECT_TRUE(connection->offerConstraints.empty());
    EXPECT_TRUE(connection->remoteDescriptions.empty());
    EXPECT_TRUE(connection->remoteCandidates.empty());
    EXPECT_TRUE(input->sentTexts.empty());
    // front() is evaluated only if the check fails, and then the list has at least one entry.
    EXPECT_TRUE(delegate.events.empty()) << delegate.events.front();
}

TEST_F(ClientSessionTest, AnOfferThatCompletesAfterCloseIsNotPassedOn) {
    // Leaves the offer pending until the test completes it, which opens a gap for close() to run
    // in.
    factory.prepare = [](FakePeerConnection& connection) { connection.holdOffer = true; };
    ready();
    // Keeps the fake connection alive past close(), because the pending offer is completed through
    // it.
    auto connection = factory.last;
    auto offering = zib::spawn(session->createOffer());
    zibtest::runAsync(session->close());
    connection->pendingOffer.complete(connection->heldOffer);
    zibtest::await(offering);
    // After the wait the session has to check again whether it is still open; otherwise it would
    // use a closed connection and send the delegate an offer for a dead session.
    EXPECT_TRUE(connection->localDescriptions.empty());
    EXPECT_TRUE(delegate.offers.empty());
}

} // namespace
