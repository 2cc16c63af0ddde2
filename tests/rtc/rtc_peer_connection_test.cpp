// Two GstPeerConnections in one process, descriptions and candidates passed
// straight between them: the host's three data channels, messages both ways,
// buffered amounts, ICE restart, close, failures and codec order.

#include "rtc/gst/ice_server_urls.h"
#include "rtc/gst/peer_silence_watch.h"
#include "rtc/webrtc.h"
#include "tests/rtc/peer_pair.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>

using namespace zib;
using namespace zib::rtc;
using namespace std::chrono_literals;
using zibtest::PeerPair;

namespace {

TEST(IceServerUrlsTest, TranslatesConfigurationEntries) {
    struct Case {
        const char* name;
        nlohmann::json servers;
        std::optional<std::string> stun;
        std::vector<std::string> turn;
    };
    const std::vector<Case> cases = {
        {"stun only", {{{"urls", "stun:stun.example.org:19302"}}}, "stun://stun.example.org:19302", {}},
        {"first stun wins, list of urls",
         {{{"urls", {"stun:a.example:1", "stun:b.example:2"}}}},
         "stun://a.example:1",
         {}},
        {"turn with credentials",
         {{{"urls", "turn:turn.example:3478"}, {"username", "u"}, {"credential", "p"}}},
         std::nullopt,
         {"turn://u:p@turn.example:3478"}},
        {"credentials are percent-encoded",
         {{{"urls", "turns:t.example:5349?transport=tcp"}, {"username", "a:b@c"}, {"credential", "p/w d%"}}},
         std::nullopt,
         {"turns://a%3Ab%40c:p%2Fw%20d%25@t.example:5349?transport=tcp"}},
        {"turn without credentials is left out", {{{"urls", "turn:t.example:3478"}}}, std::nullopt, {}},
        {"unknown schemes and junk are ignored",
         {{{"urls", "http://x"}}, "junk", {{"urls", 5}}},
         std::nullopt,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto urls = gst::iceServerUrls({{"iceServers", c.servers}, {"sdpSemantics", "unified-plan"}});
        EXPECT_EQ(urls.stunServer, c.stun);
        EXPECT_EQ(urls.turnServers, c.turn);
    }
}

class PeerConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Peer connections only ever run inside a private network namespace.
        if (std::getenv("ZIB_PRIVATE_NETNS") == nullptr) {
            GTEST_SKIP() << "run through scripts/netns-run";
        }
    }
};

TEST_F(PeerConnectionTest, HostChannelsOpenOnBothSidesWithTheirSettings) {
    PeerPair pair;
    pair.createHostChannels();
    pair.negotiate();
    ASSERT_TRUE(pair.waitForOpenChannels());

    for (const auto& label : {"input", "data", "terminal"}) {
        SCOPED_TRACE(label);
        auto local = pair.local(label);
        auto remote = pair.remote(label);
        EXPECT_EQ(local->state(), DataChannelState::Open);
        EXPECT_EQ(remote->label(), label);
        EXPECT_EQ(remote->protocol(), "sctp");
        EXPECT_TRUE(remote->ordered());
        EXPECT_EQ(remote->maxRetransmits(),
                  std::string(label) == "input" ? std::optional<int>(3) : std::nullopt);
        EXPECT_EQ(local->maxRetransmits(), remote->maxRetransmits());
        // A remote channel reports open once, even when it opened before its
        // handler was set.
        EXPECT_EQ(pair.remoteStates[label], std::vector<DataChannelState>{DataChannelState::Open});
    }
    EXPECT_TRUE(zibtest::waitUntil(
        [&] { return pair.offerer->connectionState() == PeerConnectionState::Connected; }, 60s));
    EXPECT_NE(std::find(pair.offererStates.begin(), pair.offererStates.end(), PeerConnectionState::Connected),
              pair.offererStates.end());
    EXPECT_FALSE(pair.offererCandidates.empty());
    for (const auto& candidate : pair.offererCandidates) {
        EXPECT_EQ(candidate.candidate.rfind("candidate:", 0), 0u) << candidate.candidate;
        EXPECT_TRUE(candidate.sdpMid.has_value());
    }
}

TEST_F(PeerConnectionTest, TextAndBinaryTravelBothWaysInOrder) {
    PeerPair pair;
    pair.createHostChannels();
    pair.negotiate();
    ASSERT_TRUE(pair.waitForOpenChannels());

    auto hostTerminal = pair.local("terminal");
    auto phoneTerminal = pair.remote("terminal");
    std::vector<DataChannelMessage> atPhone, atHost;
    phoneTerminal->setOnMessage([&](const DataChannelMessage& m) { atPhone.push_back(m); });
    hostTerminal->setOnMessage([&](const DataChannelMessage& m) { atHost.push_back(m); });

    constexpr int kSmall = 500;
    constexpr std::size_t kLargest = 65536;
    const Bytes large = zibtest::patternBytes(kLargest);
    for (int i = 0; i < kSmall; ++i) {
        hostTerminal->send("m" + std::to_string(i));
    }
    hostTerminal->sendBinary(large);
    hostTerminal->sendBinary({0x01});
    // Peers that announce no limit take messages up to 64 KiB; a larger one
    // is refused at once.
    EXPECT_THROW(hostTerminal->sendBinary(Bytes(kLargest + 1)), RtcError);
    phoneTerminal->send("pong");
    phoneTerminal->sendBinary({0xFF, 0x00, 0x7F});

    ASSERT_TRUE(zibtest::waitUntil([&] { return atPhone.size() == kSmall + 2 && atHost.size() == 2; }, 60s));
    for (int i = 0; i < kSmall; ++i) {
        ASSERT_FALSE(atPhone[i].isBinary);
        ASSERT_EQ(atPhone[i].text, "m" + std::to_string(i));
    }
    EXPECT_TRUE(atPhone[kSmall].isBinary);
    EXPECT_EQ(atPhone[kSmall].binary, large);
    EXPECT_EQ(atPhone[kSmall + 1].binary, Bytes{0x01});
    EXPECT_FALSE(atHost[0].isBinary);
    EXPECT_EQ(atHost[0].text, "pong");
    EXPECT_EQ(atHost[1].binary, (Bytes{0xFF, 0x00, 0x7F}));
}

TEST_F(PeerConnectionTest, BufferedAmountRisesDuringABurstAndFallsBack) {
    PeerPair pair;
    pair.createHostChannels();
    pair.negotiate();
    ASSERT_TRUE(pair.waitForOpenChannels());

    auto data = pair.local("data");
    std::size_t received = 0;
    pair.remote("data")->setOnMessage([&](const DataChannelMessage&) { ++received; });
    EXPECT_EQ(data->bufferedAmount(), 0u);
    constexpr int kBurst = 64;
    const std::string chunk(16 * 1024, 'x');
    // The transport drains on its own thread, possibly as fast as the burst
    // is queued: the amount is watched after every send, not once at the end.
    std::size_t highest = 0;
    for (int i = 0; i < kBurst; ++i) {
        data->send(chunk);
        highest = std::max(highest, data->bufferedAmount());
    }
    EXPECT_GT(highest, 0u);
    EXPECT_LE(highest, kBurst * chunk.size());
    ASSERT_TRUE(zibtest::waitUntil([&] { return received == kBurst; }, 60s));
    ASSERT_TRUE(zibtest::waitUntil([&] { return data->bufferedAmount() == 0; }, 60s));
}

TEST_F(PeerConnectionTest, IceRestartRenegotiatesAndChannelsKeepWorking) {
    PeerPair pair;
    pair.createHostChannels();
    pair.negotiate();
    ASSERT_TRUE(pair.waitForOpenChannels());

    // This webrtcbin keeps its ICE credentials across the restart offer (it
    // has no restart of its own); the renegotiation must still go through.
    pair.negotiate(
        {{"mandatory",
          {{"OfferToReceiveAudio", false}, {"OfferToReceiveVideo", false}, {"IceRestart", true}}}});
    EXPECT_EQ(pair.offerer->connectionState(), PeerConnectionState::Connected);

    std::vector<std::string> atPhone;
    pair.remote("input")->setOnMessage([&](const DataChannelMessage& m) { atPhone.push_back(m.text); });
    pair.local("input")->send("after restart");
    ASSERT_TRUE(zibtest::waitUntil([&] { return atPhone.size() == 1; }, 60s));
    EXPECT_EQ(atPhone[0], "after restart");
}

TEST_F(PeerConnectionTest, CloseClosesChannelsAndDetachedHandlersStaySilent) {
    PeerPair pair;
    pair.createHostChannels();
    pair.negotiate();
    ASSERT_TRUE(pair.waitForOpenChannels());

    // Closing one channel on its own completes as soon as it started; the
    // channel then stops taking messages, and both sides reach Closed once
    // the peer has acknowledged.
    auto input = pair.local("input");
    auto remoteInput = pair.remote("input");
    EXPECT_TRUE(input->close().isCompleted());
    EXPECT_NE(input->state(), DataChannelState::Open);
    EXPECT_THROW(input->send("late"), RtcError);
    ASSERT_TRUE(zibtest::waitUntil([&] { return input->state() == DataChannelState::Closed; }, 30s));
    ASSERT_TRUE(zibtest::waitUntil([&] { return remoteInput->state() == DataChannelState::Closed; }, 30s));

    // Handlers detached before close are never called, even for what was
    // already on its way; nothing at all arrives after close.
    int lateCalls = 0;
    auto count = [&](auto&&...) { ++lateCalls; };
    auto terminal = pair.local("terminal");
    terminal->setOnMessage(count);
    terminal->setOnStateChange(count);
    pair.offerer->setOnConnectionState(count);
    pair.offerer->setOnIceConnectionState(count);
    pair.remote("terminal")->send("to a detached handler");
    terminal->setOnMessage({});
    terminal->setOnStateChange({});
    pair.offerer->setOnConnectionState({});
    pair.offerer->setOnIceConnectionState({});
    zibtest::await(pair.offerer->close(), 30s);
    terminal->setOnMessage(count);
    pair.remote("terminal")->send("after close");

    EXPECT_EQ(pair.offerer->connectionState(), PeerConnectionState::Closed);
    for (const auto& label : {"data", "terminal"}) {
        EXPECT_EQ(pair.local(label)->state(), DataChannelState::Closed) << label;
    }
    EXPECT_THROW(terminal->send("late"), RtcError);
    EXPECT_THROW(pair.offerer->createDataChannel("late", {}), RtcError);
    EXPECT_THROW(zibtest::await(pair.offerer->createOffer({})), RtcError);
    zibtest::drainEvents();
    EXPECT_EQ(lateCalls, 0);
}

TEST_F(PeerConnectionTest, ClosingNeverWaitsForAPeerThatHasGone) {
    PeerPair pair;
    pair.createHostChannels();
    pair.negotiate();
    ASSERT_TRUE(pair.waitForOpenChannels());

    // The phone is gone and will acknowledge nothing: the channel's close
    // and the connection's close are each done when they return.
    zibtest::await(pair.answerer->close(), 30s);
    auto data = pair.local("data");
    EXPECT_TRUE(data->close().isCompleted());
    EXPECT_TRUE(pair.offerer->close().isCompleted());
    EXPECT_EQ(data->state(), DataChannelState::Closed);
}

// A peer that is there answers the connection's keepalives every few
// seconds, even with nothing else to say (its video paused): it is never
// taken for one that has gone silent. (A peer that vanishes is shown with
// real processes in the end-to-end tests: one in this process keeps
// answering through the ICE agent it leaves behind.)
TEST_F(PeerConnectionTest, AQuietPeerStaysConnectedPastTheSilenceLimit) {
    PeerPair pair;
    pair.createHostChannels();
    auto screen = zibtest::blankScreen();
    auto sender = pair.offerer->addTrack(screen->videoTracks().at(0), screen);
    pair.negotiate();
    ASSERT_TRUE(pair.waitForOpenChannels());
    auto parameters = sender->parameters();
    parameters.encodings[0].active = false;
    zibtest::await(sender->setParameters(parameters));

    EXPECT_FALSE(zibtest::waitUntil(
        [&] {
            return pair.offerer->connectionState() != PeerConnectionState::Connected ||
                   pair.answerer->connectionState() != PeerConnectionState::Connected;
        },
        zib::rtc::gst::PeerSilenceWatch::kLimit + 5s));
}

TEST_F(PeerConnectionTest, BadDescriptionsFailWithRtcError) {
    struct Case {
        const char* name;
        SessionDescription description;
    };
    const std::vector<Case> cases = {
        {"not a description", {"answer", "this is not SDP"}},
        {"unknown type", {"greeting", "v=0\r\n"}},
        {"answer without an offer", {"answer", "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PeerPair pair;
        EXPECT_THROW(zibtest::await(pair.offerer->setRemoteDescription(c.description), 30s), RtcError);
    }
}

// The description naming another certificate: the last byte of each
// fingerprint changed, as in an answer someone else made and a stranger replays.
std::string withForeignFingerprint(const std::string& sdp) {
    std::string result;
    std::istringstream lines(sdp);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("a=fingerprint:", 0) == 0) {
            const auto end = line.find_last_not_of("\r");
            line.replace(end - 1, 2, line.compare(end - 1, 2, "00") == 0 ? "01" : "00");
        }
        result += line + "\n";
    }
    return result;
}

std::string withoutFingerprints(const std::string& sdp) {
    return std::regex_replace(sdp, std::regex("a=fingerprint:[^\r\n]*\r?\n"), "");
}

TEST_F(PeerConnectionTest, AnAnswerWithoutAUsableFingerprintIsRefused) {
    const std::vector<std::pair<const char*, std::function<std::string(const std::string&)>>> cases = {
        {"no fingerprint", withoutFingerprints},
        {"only a hash we do not know",
         [](const std::string& sdp) {
             return std::regex_replace(sdp, std::regex("a=fingerprint:sha-256 "), "a=fingerprint:sha-3 ");
         }},
    };
    for (const auto& [name, edit] : cases) {
        SCOPED_TRACE(name);
        PeerPair pair;
        pair.createHostChannels();
        auto offer = zibtest::await(pair.offerer->createOffer({}), 30s);
        zibtest::await(pair.offerer->setLocalDescription(offer), 30s);
        zibtest::await(pair.answerer->setRemoteDescription(offer), 30s);
        auto answer = zibtest::await(pair.answerer->createAnswer(), 30s);
        answer.sdp = edit(answer.sdp);
        EXPECT_THROW(zibtest::await(pair.offerer->setRemoteDescription(answer), 30s), RtcError);
    }
}

// A stranger who saw the phone's answer replays it with ICE credentials of
// its own and finishes ICE with the host, but can only present its own
// certificate. The host must not let it reach its channels.
TEST_F(PeerConnectionTest, APeerWhoseCertificateIsNotTheAnswersGetsNothing) {
    PeerPair pair; // its answerer plays the stranger
    std::vector<DataChannelMessage> received;
    pair.createHostChannels();
    for (const auto& [label, channel] : pair.localChannels) {
        channel->setOnMessage([&](const DataChannelMessage& message) { received.push_back(message); });
    }

    auto offer = zibtest::await(pair.offerer->createOffer({}), 30s);
    zibtest::await(pair.offerer->setLocalDescription(offer), 30s);
    zibtest::await(pair.answerer->setRemoteDescription(offer), 30s);
    auto answer = zibtest::await(pair.answerer->createAnswer(), 30s);
    zibtest::await(pair.answerer->setLocalDescription(answer), 30s);
    answer.sdp = withForeignFingerprint(answer.sdp);
    zibtest::await(pair.offerer->setRemoteDescription(answer), 30s);

    ASSERT_TRUE(zibtest::waitUntil([&] { return pair.offerer->failureReason().has_value(); }, 60s))
        << "the host kept a peer with another certificate";
    EXPECT_NE(pair.offerer->failureReason()->find("does not match"), std::string::npos)
        << *pair.offerer->failureReason();
    EXPECT_EQ(pair.offerer->connectionState(), PeerConnectionState::Failed);
    EXPECT_NE(std::find(pair.offererStates.begin(), pair.offererStates.end(), PeerConnectionState::Failed),
              pair.offererStates.end());
    // Whatever the stranger tries for a while, no channel opens on either side
    // and nothing reaches the host.
    (void)zibtest::waitUntil([&] { return !pair.remoteChannels.empty(); }, 3s);
    for (const auto& [label, channel] : pair.localChannels) {
        SCOPED_TRACE(label);
        EXPECT_NE(channel->state(), DataChannelState::Open);
        EXPECT_THROW(channel->send("secret"), RtcError);
    }
    EXPECT_TRUE(pair.remoteChannels.empty());
    EXPECT_TRUE(received.empty());
}

TEST_F(PeerConnectionTest, OfferListsVideoCodecsInPreferenceOrder) {
    PeerPair pair;
    auto screen = zibtest::blankScreen();
    auto sender = pair.offerer->addTrack(screen->videoTracks().at(0), screen);
    ASSERT_EQ(sender->parameters().encodings.size(), 1u);
    EXPECT_TRUE(sender->parameters().encodings[0].active);
    EXPECT_FALSE(sender->parameters().encodings[0].maxBitrate);

    auto capabilities = defaultPeerConnectionFactory().senderCapabilities("video");
    ASSERT_GE(capabilities.size(), 2u);
    auto transceivers = pair.offerer->transceivers();
    ASSERT_EQ(transceivers.size(), 1u);
    EXPECT_EQ(transceivers[0]->sender(), sender);

    auto defaultOffer = zibtest::await(pair.offerer->createOffer({}), 30s);
    EXPECT_EQ(zibtest::videoCodecNames(defaultOffer.sdp), zibtest::encodingNames(capabilities));

    std::vector<RtpCodecCapability> reversed(capabilities.rbegin(), capabilities.rend());
    transceivers[0]->setCodecPreferences(reversed);
    auto offer = zibtest::await(pair.offerer->createOffer({}), 30s);
    EXPECT_EQ(zibtest::videoCodecNames(offer.sdp), zibtest::encodingNames(reversed));

    EXPECT_THROW(transceivers[0]->setCodecPreferences({{"video/NOPE", 90000, std::nullopt, ""}}), RtcError);
    EXPECT_THROW(sender->setParameters({}), RtcError);
}

// Frames decoded at the answerer right now, once they have stopped moving for
// a while (what was on its way when the sender paused has arrived).
std::uint64_t settledFrames(PeerConnection& answerer) {
    std::uint64_t frames = answerer.decodedVideoFrames();
    for (;;) {
        QEventLoop loop;
        QTimer::singleShot(1500ms, &loop, &QEventLoop::quit);
        loop.exec();
        const auto now = answerer.decodedVideoFrames();
        if (now == frames) {
            return now;
        }
        frames = now;
    }
}

// Lines of one m-section of sdp (from its m= line to the next).
std::vector<std::string> sectionLines(const std::string& sdp, const std::string& mediaPrefix) {
    std::vector<std::string> lines;
    std::istringstream in(sdp);
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.rfind("m=", 0) == 0) {
            inside = line.rfind(mediaPrefix, 0) == 0;
        }
        if (inside) {
            lines.push_back(line);
        }
    }
    return lines;
}

TEST_F(PeerConnectionTest, AnswerToAVideoOfferCarriesOnlyItsOwnTransportAndStreams) {
    PeerPair pair;
    pair.createHostChannels();
    auto screen = zibtest::blankScreen();
    pair.offerer->addTrack(screen->videoTracks().at(0), screen);
    pair.negotiate();

    const auto offered = sectionLines(pair.lastOffer.sdp, "m=video");
    const auto answered = sectionLines(pair.lastAnswer.sdp, "m=video");
    ASSERT_FALSE(answered.empty());
    EXPECT_EQ(std::count_if(answered.begin(), answered.end(),
                            [](const std::string& l) { return l.rfind("a=fingerprint:", 0) == 0; }),
              1);
    for (const auto& line : offered) {
        if (line.rfind("a=ssrc:", 0) == 0 || line.rfind("a=ice-ufrag:", 0) == 0) {
            EXPECT_EQ(std::find(answered.begin(), answered.end(), line), answered.end()) << line;
        }
    }
}

TEST_F(PeerConnectionTest, VideoIsDecodedAtTheAnswererAndPausesWithTheSender) {
    PeerPair pair;
    std::vector<std::string> tracks;
    pair.answerer->setOnTrack([&](const std::string& kind) { tracks.push_back(kind); });
    pair.createHostChannels();
    auto screen = zibtest::blankScreen();
    auto sender = pair.offerer->addTrack(screen->videoTracks().at(0), screen);
    pair.negotiate();
    ASSERT_TRUE(pair.waitForOpenChannels());

    ASSERT_TRUE(zibtest::waitUntil([&] { return pair.answerer->decodedVideoFrames() >= 10; }, 60s));
    EXPECT_EQ(tracks, std::vector<std::string>{"video"});

    auto parameters = sender->parameters();
    parameters.encodings[0].active = false;
    zibtest::await(sender->setParameters(parameters));
    const auto paused = settledFrames(*pair.answerer);
    QEventLoop loop;
    QTimer::singleShot(1s, &loop, &QEventLoop::quit);
    loop.exec();
    EXPECT_EQ(pair.answerer->decodedVideoFrames(), paused);

    // A renegotiation keeps the branch (and its pause) in place.
    pair.negotiate();
    parameters.encodings[0].active = true;
    zibtest::await(sender->setParameters(parameters));
    EXPECT_TRUE(zibtest::waitUntil([&] { return pair.answerer->decodedVideoFrames() >= paused + 10; }, 60s));
}

std::size_t entriesIn(const char* directory) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) {
        ++count;
    }
    return count;
}

// A host runs for months and answers a connection per visit: a closed
// connection gives back its sockets, pipes and threads.
TEST_F(PeerConnectionTest, ClosedConnectionsGiveBackTheirDescriptorsAndThreads) {
    const auto cycle = [] {
        PeerPair pair;
        pair.createHostChannels();
        pair.negotiate();
        ASSERT_TRUE(pair.waitForOpenChannels());
    };
    // The first connection starts what the process keeps for all of them.
    cycle();
    QEventLoop settle;
    QTimer::singleShot(1s, &settle, &QEventLoop::quit);
    settle.exec();
    const auto descriptors = entriesIn("/proc/self/fd");
    const auto threads = entriesIn("/proc/self/task");
    for (int i = 0; i < 3; ++i) {
        cycle();
    }
    EXPECT_TRUE(zibtest::waitUntil([&] { return entriesIn("/proc/self/fd") <= descriptors; }, 10s))
        << entriesIn("/proc/self/fd") << " descriptors open, " << descriptors << " before";
    EXPECT_TRUE(zibtest::waitUntil([&] { return entriesIn("/proc/self/task") <= threads; }, 10s))
        << entriesIn("/proc/self/task") << " threads, " << threads << " before";
}

} // namespace
