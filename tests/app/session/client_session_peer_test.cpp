// A ClientSession against a real answering peer connection of our WebRTC
// layer, in this process: offer, answer and candidates are relayed directly.
// Runs only inside a private network namespace (scripts/netns-run).

#include "app/core/log_service.h"
#include "app/session/chunked_data_channel.h"
#include "app/session/client_session.h"
#include "protocol/terminal_frame.h"
#include "rtc/webrtc.h"
#include "tests/app/core/log_mark.h"
#include "tests/app/session/recording_session_delegate.h"
#include "tests/support/async_test.h"

#include <QElapsedTimer>
#include <algorithm>
#include <gtest/gtest.h>
#include <map>

using namespace zib;
using namespace std::chrono_literals;
using DCState = rtc::DataChannelState;

namespace {

// The host's "input" channel as the session sees it, recording the buffered
// amount it reports and what it held before each send.
class ProbedChannel : public rtc::DataChannel {
public:
    // Both wrappers forward to the same inner object, so the real channel does the work and the
    // probe only takes readings.
    explicit ProbedChannel(std::shared_ptr<rtc::DataChannel> inner)
        : _inner(std::move(inner)) {}
    std::string label() const override { return _inner->label(); }
    std::string protocol() const override { return _inner->protocol(); }
    bool ordered() const override { return _inner->ordered(); }
    std::optional<int> maxRetransmits() const override { return _inner->maxRetransmits(); }
    DCState state() const override { return _inner->state(); }
    // The session's own reads pass through here, so highestReported is the largest amount it was
    // told, not the largest the channel ever held.
    std::uint64_t bufferedAmount() const override {
        const auto amount = _inner->bufferedAmount();
        highestReported = std::max(highestReported, amount);
        return amount;
    }
    void send(const std::string& text) override {
        // Asks the inner channel directly. Going through bufferedAmount() would count the probe's
        // own reading as something the session had seen.
        highestBeforeSend = std::max(highestBeforeSend, _inner->bufferedAmount());
        _inner->send(text);
    }
    // Forwarded without a reading; the two maxima describe text sends and buffer queries only.
    void sendBinary(const rtc::Bytes& bytes) override { _inner->sendBinary(bytes); }
    Future<void> close() override { return _inner->close(); }
    void setOnMessage(MessageHandler handler) override { _inner->setOnMessage(std::move(handler)); }
    void setOnStateChange(StateHandler handler) override { _inner->setOnStateChange(std::move(handler)); }

    // Mutable because the reading is taken inside a const query.
    mutable std::uint64_t highestReported = 0;
    std::uint64_t highestBeforeSend = 0;

private:
    std::shared_ptr<rtc::DataChannel> _inner;
};

// The host's peer connection, unchanged except that "input" is probed and the
// created channels stay reachable for the test.
class ProbedPeerConnection : public rtc::PeerConnection {
public:
    explicit ProbedPeerConnection(std::shared_ptr<rtc::PeerConnection> inner)
        : _inner(std::move(inner)) {}
    rtc::PeerConnectionState connectionState() const override { return _inner->connectionState(); }
    // The probe replaces the real channel before it is stored and returned, so the session and the
    // tests hold the same object and no text send can bypass the readings.
    std::shared_ptr<rtc::DataChannel> createDataChannel(const std::string& label,
                                                        rtc::DataChannelInit init) override {
        std::shared_ptr<rtc::DataChannel> channel = _inner->createDataChannel(label, std::move(init));
        if (label == "input") {
            input = std::make_shared<ProbedChannel>(channel);
            channel = input;
        }
        // Keyed by label: a second channel with the same label would replace the first here.
        channels[label] = channel;
        return channel;
    }
    std::shared_ptr<rtc::RtpSender> addTrack(std::shared_ptr<rtc::MediaStreamTrack> track,
                                             std::shared_ptr<rtc::MediaStream> stream) override {
        return _inner->addTrack(std::move(track), std::move(stream));
    }
    std::vector<std::shared_ptr<rtc::RtpTransceiver>> transceivers() const override {
        return _inner->transceivers();
    }
    Future<rtc::SessionDescription> createOffer(nlohmann::json constraints) override {
        return _inner->createOffer(std::move(constraints));
    }
    Future<rtc::SessionDescription> createAnswer() override { return _inner->createAnswer(); }
    Future<void> setLocalDescription(rtc::SessionDescription d) override {
        return _inner->setLocalDescription(d);
    }
    Future<void> setRemoteDescription(rtc::SessionDescription d) override {
        return _inner->setRemoteDescription(d);
    }
    Future<void> addIceCandidate(rtc::IceCandidate c) override { return _inner->addIceCandidate(c); }
    Future<void> close() override { return _inner->close(); }
    rtc::VideoReceiveStats videoReceiveStats() const override { return _inner->videoReceiveStats(); }
    rtc::DecodedPicture latestVideoPicture() const override { return _inner->latestVideoPicture(); }
    void setOnIceCandidate(std::function<void(const rtc::IceCandidate&)> h) override {
        _inner->setOnIceCandidate(std::move(h));
    }
    void setOnIceConnectionState(std::function<void(rtc::IceConnectionState)> h) override {
        _inner->setOnIceConnectionState(std::move(h));
    }
    void setOnIceGatheringState(std::function<void(rtc::IceGatheringState)> h) override {
        _inner->setOnIceGatheringState(std::move(h));
    }
    void setOnConnectionState(std::function<void(rtc::PeerConnectionState)> h) override {
        _inner->setOnConnectionState(std::move(h));
    }
    void setOnDataChannel(std::function<void(std::shared_ptr<rtc::DataChannel>)> h) override {
        _inner->setOnDataChannel(std::move(h));
    }
    void setOnTrack(std::function<void(const std::string&)> h) override { _inner->setOnTrack(std::move(h)); }

    // Null until the session has created its "input" channel.
    std::shared_ptr<ProbedChannel> input;
    std::map<std::string, std::shared_ptr<rtc::DataChannel>> channels;

private:
    std::shared_ptr<rtc::PeerConnection> _inner;
};

// Gives the session a real connection inside a probe and keeps the latest one, which is how tests
// reach the host's side of each channel. It is null until a connection has been requested.
class ProbedFactory : public rtc::PeerConnectionFactory {
public:
    std::shared_ptr<rtc::PeerConnection> createPeerConnection(nlohmann::json configuration) override {
        last = std::make_shared<ProbedPeerConnection>(
            rtc::defaultPeerConnectionFactory().createPeerConnection(std::move(configuration)));
        return last;
    }
    std::vector<rtc::RtpCodecCapability> senderCapabilities(const std::string& kind) const override {
        return rtc::defaultPeerConnectionFactory().senderCapabilities(kind);
    }
    std::shared_ptr<ProbedPeerConnection> last;
};

// The phone: an answering peer connection. It is also the session's delegate,
// so it relays offers and candidates to itself and its answers and candidates
// back, and records (as RecordingSessionDelegate) what the session reports.
class Phone : public zibtest::RecordingSessionDelegate {
public:
    Phone() {
        // With no servers listed there is nothing to ask for STUN or TURN candidates; the two ends
        // share one process and connect over local addresses.
        connection = rtc::defaultPeerConnectionFactory().createPeerConnection(
            {{"iceServers", nlohmann::json::array()}, {"sdpSemantics", "unified-plan"}});
        connection->setOnIceCandidate([this](const rtc::IceCandidate& c) {
            // The host cannot use a candidate before it has the phone's answer. Early ones wait in
            // heldForHost until answer() has delivered it and sends them on.
            if (hostHasAnswer) {
                spawn(toHost(c));
            } else {
                heldForHost.push_back(c);
            }
        });
        connection->setOnConnectionState([this](rtc::PeerConnectionState s) { phoneStates.push_back(s); });
        connection->setOnTrack([this](const std::string& kind) { tracks.push_back(kind); });
        connection->setOnDataChannel([this](std::shared_ptr<rtc::DataChannel> channel) { adopt(channel); });
    }
    ~Phone() override {
        // The chunk wrapper goes before the handlers are cleared, since it works on one of these
        // channels. Every handler captures this, so all are removed before the close, whose late
        // events would otherwise reach an object being destroyed.
        data.reset();
        for (auto& [label, channel] : channels) {
            channel->setOnMessage({});
            channel->setOnStateChange({});
        }
        connection->setOnIceCandidate({});
        connection->setOnConnectionState({});
        connection->setOnTrack({});
        connection->setOnDataChannel({});
        // Waits so that the connection has finished closing before the members go.
        zibtest::await(connection->close());
    }

    void onSessionOffer(const QString& id, const rtc::SessionDescription& offer) override {
        RecordingSessionDelegate::onSessionOffer(id, offer);
        // Answering takes several asynchronous steps, so it runs on its own and the session's
        // callback returns at once.
        spawn(answer(offer));
    }
    void onSessionIceCandidate(const QString& id, const rtc::IceCandidate& candidate) override {
        RecordingSessionDelegate::onSessionIceCandidate(id, candidate);
        // A peer connection refuses candidates while it has no remote description, so those that
        // overtake the offer are kept until answer() has applied it.
        if (phoneHasOffer) {
            spawn(toPhone(candidate));
        } else {
            heldForPhone.push_back(candidate);
        }
    }

    bool channelsOpen() const {
        // First the phone's view: every channel has arrived and is open.
        for (const char* label : {"input", "data", "terminal"}) {
            const auto found = channels.find(label);
            if (found == channels.end() || found->second->state() != DCState::Open) {
                return false;
            }
        }
        // Then the host's view, from the events the session reported. Exactly one "open" per
        // channel is required, so this turns false again if a channel is ever reported open twice,
        // which the ICE restart test relies on.
        return std::count(events.begin(), events.end(), "phone: input open") == 1 &&
               std::count(events.begin(), events.end(), "phone: data open") == 1 &&
               std::count(events.begin(), events.end(), "phone: terminal open") == 1;
    }

    // Set by the fixture before the first offer; answer() and toHost() use it without a null
    // check.
    std::shared_ptr<ClientSession> session;
    std::shared_ptr<rtc::PeerConnection> connection;
    std::map<std::string, std::shared_ptr<rtc::DataChannel>> channels;
    // Joins the chunks of the "data" channel into whole messages and splits outgoing ones. It
    // exists once that channel has arrived.
    std::unique_ptr<ChunkedDataChannel> data;
    std::vector<std::string> inputReceived;
    std::vector<std::string> dataReceived;
    std::vector<rtc::Bytes> terminalReceived;
    std::vector<rtc::PeerConnectionState> phoneStates;
    std::vector<std::string> tracks;
    // Grows when the phone has set its local description, just before the answer is handed to the
    // session.
    std::vector<std::string> answerSdps;
    // Errors from answer() and toPhone(). Nobody awaits those tasks, so a test sees the errors by
    // looking here.
    std::vector<std::string> failures;

private:
    // Runs when a channel announced by the host arrives. The handlers are attached in the same
    // call, before control returns to the event loop.
    void adopt(const std::shared_ptr<rtc::DataChannel>& channel) {
        const std::string label = channel->label();
        channels[label] = channel;
        if (label == "data") {
            data = std::make_unique<ChunkedDataChannel>(channel);
            data->onMessage = [this](const std::string& text) { dataReceived.push_back(text); };
        } else if (label == "input") {
            channel->setOnMessage(
                [this](const rtc::DataChannelMessage& m) { inputReceived.push_back(m.text); });
        } else {
            // What is left is "terminal", where only the binary content is kept.
            channel->setOnMessage(
                [this](const rtc::DataChannelMessage& m) { terminalReceived.push_back(m.binary); });
        }
    }

    // The offer is taken by value because the coroutine goes on after the caller's reference may
    // have ended.
    QCoro::Task<void> answer(rtc::SessionDescription offer) {
        try {
            auto applying = connection->setRemoteDescription(offer);
            co_await applying;
            // Set only after the await, when the description is really in place; from here on new
            // candidates are added directly.
            phoneHasOffer = true;
            // The exchange empties the list before the loop, so each held candidate is added once
            // and the loop runs over a list nothing else can change.
            for (const auto& candidate : std::exchange(heldForPhone, {})) {
                spawn(toPhone(candidate));
            }
            auto creating = connection->createAnswer();
            const rtc::SessionDescription answer = co_await creating;
            auto setting = connection->setLocalDescription(answer);
            co_await setting;
            answerSdps.push_back(answer.sdp);
            auto delivering = session->setRemoteAnswer(QString::fromStdString(answer.sdp));
            co_await delivering;
            // Neither flag is ever cleared, so in a second round of offer and answer the
            // candidates are no longer held.
            hostHasAnswer = true;
            for (const auto& candidate : std::exchange(heldForHost, {})) {
                spawn(toHost(candidate));
            }
        } catch (const std::exception& error) {
            // The task is detached, so an exception leaving it would reach no test; it becomes an
            // entry in failures instead.
            failures.push_back(std::string("answer: ") + error.what());
        }
    }
    // By value for the same reason as in answer(): the task may outlive the list or callback the
    // candidate came from.
    QCoro::Task<void> toPhone(rtc::IceCandidate candidate) {
        try {
            auto adding = connection->addIceCandidate(candidate);
            co_await adding;
        } catch (const std::exception& error) {
            failures.push_back(std::string("candidate: ") + error.what());
        }
    }
    QCoro::Task<void> toHost(rtc::IceCandidate candidate) {
        // A missing mid is passed on as missing, not as an empty string, so the session can tell
        // the two apart.
        const std::optional<QString> mid =
            candidate.sdpMid ? std::optional(QString::fromStdString(*candidate.sdpMid)) : std::nullopt;
        auto adding = session->addIceCandidate(QString::fromStdString(candidate.candidate), mid,
                                               candidate.sdpMLineIndex);
        co_await adding;
    }

    bool phoneHasOffer = false;
    bool hostHasAnswer = false;
    std::vector<rtc::IceCandidate> heldForPhone;
    std::vector<rtc::IceCandidate> heldForHost;
};

// True once no new frame has been decoded for a whole second.
bool videoSettles(const rtc::PeerConnection& phone) {
    std::uint64_t last = phone.decodedVideoFrames();
    QElapsedTimer quiet;
    quiet.start();
    // Each new frame restarts the clock. With the last frame 0.8 s after the start, the result is
    // true at about 1.8 s; if frames keep coming for 20 s, it is false.
    return zibtest::waitUntil(
        [&] {
            if (const std::uint64_t now = phone.decodedVideoFrames(); now != last) {
                last = now;
                quiet.restart();
            }
            return quiet.elapsed() >= 1000;
        },
        20s);
}

class ClientSessionPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping returns from SetUp before the stream and the phone exist. TearDown still runs,
        // which is why it checks for null.
        if (qEnvironmentVariable("ZIB_PRIVATE_NETNS") != QLatin1String("1")) {
            GTEST_SKIP() << "peer connections run only inside scripts/netns-run";
        }
        qputenv("ZIB_HEADLESS", "1"); // the blank screen source
        zibtest::runAsync(LogService::shared().initialize());
        auto& devices = rtc::defaultMediaDevices();
        const auto sources = zibtest::await(devices.desktopSources({"screen"}));
        ASSERT_FALSE(sources.empty());
        // Captures the first listed screen, picked by its exact id, and asks for no audio.
        const nlohmann::json constraints = {
            {"video",
             {{"deviceId", {{"exact", sources.front().id}}},
              {"mandatory", {{"minWidth", 1920}, {"minHeight", 1080}, {"frameRate", 30.0}}}}},
            {"audio", false}};
        stream = zibtest::await(devices.getDisplayMedia(constraints));
        ASSERT_TRUE(stream);
        ASSERT_FALSE(stream->videoTracks().empty());
        phone = std::make_unique<Phone>();
    }
    // The session closes first, while its delegate, the phone, still exists. The phone goes next,
    // and the captured tracks stop only when neither side is using them any more.
    void TearDown() override {
        if (session) {
            zibtest::runAsync(session->close());
        }
        phone.reset();
        if (stream) {
            for (const auto& track : stream->videoTracks()) {
                zibtest::await(track->stop());
            }
            zibtest::await(stream->dispose());
        }
    }

    // Builds the session, offers, and waits until the three channels are open
    // on both sides.
    void connect() {
        // The id "phone" becomes the prefix of the recorded events that channelsOpen() counts. The
        // session reports to *phone, so the phone has to outlive its activity.
        session = std::make_shared<ClientSession>(*phone, QStringLiteral("phone"), 1, factory);
        // Must come before createOffer(): the offer comes back through onSessionOffer(), and
        // answer() then calls the session through this pointer.
        phone->session = session;
        ASSERT_TRUE(zibtest::runAsync(session->initialize(stream->videoTracks().front(), stream, nullptr)));
        zibtest::runAsync(session->createOffer());
        // On a timeout the events and failures are printed, which shows how far the exchange got.
        ASSERT_TRUE(zibtest::waitUntil([&] { return phone->channelsOpen(); }, 30s))
            << testing::PrintToString(phone->events) << testing::PrintToString(phone->failures);
        ASSERT_EQ(session->connectionState(), rtc::PeerConnectionState::Connected);
    }
    // at() throws if no channel with this label has arrived, so connect() has to come first.
    rtc::DataChannel& phoneChannel(const char* label) { return *phone->channels.at(label); }

    ProbedFactory factory;
    std::shared_ptr<rtc::MediaStream> stream;
    std::unique_ptr<Phone> phone;
    std::shared_ptr<ClientSession> session;
};

TEST_F(ClientSessionPeerTest, ChannelsOpenWithTheirDeliveryRules) {
    connect();
    struct Expected {
        const char* label;
        std::optional<int> maxRetransmits;
    };
    // An empty limit means fully reliable delivery. Only "input" gives up on a message, after
    // three retransmissions.
    for (const auto& [label, retransmits] :
         {Expected{"input", 3}, Expected{"data", {}}, Expected{"terminal", {}}}) {
        SCOPED_TRACE(label);
        // Checked at both ends: the host set these values, while the phone learned them when the
        // channel was announced to it.
        for (const rtc::DataChannel* side : {factory.last->channels.at(label).get(), &phoneChannel(label)}) {
            EXPECT_EQ(side->label(), label);
            EXPECT_TRUE(side->ordered());
            EXPECT_EQ(side->maxRetransmits(), retransmits);
            EXPECT_EQ(side->protocol(), "sctp");
        }
    }
    EXPECT_TRUE(phone->failures.empty()) << testing::PrintToString(phone->failures);
}

TEST_F(ClientSessionPeerTest, MessagesArriveCompleteAndInOrderBothWays) {
    connect();
    constexpr int kSmallMessages = 10'000;
    std::vector<std::string> small;
    for (int i = 0; i < kSmallMessages; ++i) {
        small.push_back(R"({"type":"n","data":{"i":)" + std::to_string(i) + "}}");
        session->sendDataChannelMessage(small.back());
    }
    std::string large = R"({"type":"big","data":")" + std::string(3'000'000, 'x') + R"("})";
    // Starts after the 22 characters of opening JSON and stops before the closing two, so the text
    // stays valid. Position 30 gets 'e' (30 % 26 is 4) and position 1,027 gets 'n' (1,027 % 26 is
    // 13).
    for (std::size_t i = 30; i < large.size() - 2; i += 997) {
        large[i] = static_cast<char>('a' + i % 26); // a pattern a reordered chunk would break
    }
    session->sendChunkedMessage(large);
    // The two channels deliver independently, so the wait covers both before anything is compared.
    ASSERT_TRUE(zibtest::waitUntil(
        [&] { return phone->inputReceived.size() == small.size() && phone->dataReceived.size() == 1; }, 60s))
        << phone->inputReceived.size() << " small, " << phone->dataReceived.size() << " large";
    EXPECT_EQ(phone->inputReceived, small);
    EXPECT_EQ(phone->dataReceived.front(), large);

    // And from the phone to the host.
    phone->data->send(large);
    phoneChannel("input").send(R"({"type":"tap"})");
    phoneChannel("terminal").send(R"({"type":"terminal_list"})");
    // The first byte plays the part of the sid and the rest is the typed text; the host must
    // deliver the frame with that byte still in front.
    phoneChannel("terminal").sendBinary({4, 'l', 's', '\r'});
    ASSERT_TRUE(zibtest::waitUntil([&] {
        // Plain texts from "input" and "terminal" land in the same list, while the joined "data"
        // message and the binary frame have lists of their own.
        return phone->chunkedMessages.size() == 1 && phone->messages.size() == 2 &&
               phone->terminalFrames.size() == 1;
    }));
    EXPECT_EQ(phone->chunkedMessages.front(), large);
    auto texts = phone->messages; // two channels: no order between them
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{R"({"type":"tap"})", R"({"type":"terminal_list"})"}));
    EXPECT_EQ(phone->terminalFrames.front(), (rtc::Bytes{4, 'l', 's', '\r'}));
}

TEST_F(ClientSessionPeerTest, TerminalOutputArrivesAsFramesOfTheSid) {
    connect();
    rtc::Bytes output(1 + 28'000);
    output[0] = 5;
    // The values repeat every 256 bytes, and a full frame carries 13,999, which is not a multiple
    // of 256. Two swapped frames would therefore not match the original.
    for (std::size_t i = 1; i < output.size(); ++i) {
        output[i] = static_cast<std::uint8_t>(i * 7);
    }
    session->sendTerminalBytes(output);
    session->sendTerminalBytes(rtc::Bytes{5}); // the sid alone
    // Three frames come from the long output and one from the lone sid.
    ASSERT_TRUE(zibtest::waitUntil([&] { return phone->terminalReceived.size() == 4; }));
    std::vector<std::size_t> sizes;
    rtc::Bytes payload;
    for (const auto& frame : phone->terminalReceived) {
        sizes.push_back(frame.size());
        EXPECT_EQ(frame.at(0), 5);
        // The sid is repeated in every frame, so it is removed before the payload is joined.
        payload.insert(payload.end(), frame.begin() + 1, frame.end());
    }
    // 28,000 payload bytes at 13,999 per frame leave 2, so the third frame has 3 bytes with its
    // sid. The last 1 is the second call.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{14'000, 14'000, 3, 1}));
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), output.begin() + 1, output.end()));
}

TEST_F(ClientSessionPeerTest, InputQueueKeepsOrderWhenTheBufferIsFull) {
    connect();
    constexpr int kMessages = 200; // 3.2 MB: past the direct-send limit, within the queue's cap
    std::vector<std::string> sent;
    // Each message carries its number, so a lost or overtaking one shows up in the comparison.
    for (int i = 0; i < kMessages; ++i) {
        std::string message = R"({"type":"fill","data":{"i":)" + std::to_string(i) + R"(,"pad":")";
        message += std::string(16'000, 'p') + R"("}})";
        sent.push_back(message);
        session->sendDataChannelMessage(message);
    }
    ASSERT_TRUE(zibtest::waitUntil([&] { return phone->inputReceived.size() == sent.size(); }, 60s))
        << phone->inputReceived.size();
    EXPECT_EQ(phone->inputReceived, sent);
    const auto& probe = *factory.last->input;
    // Guards the test itself: if the session never saw a full buffer, the order above would say
    // nothing about the queue.
    EXPECT_GE(probe.highestReported, ClientSession::kDirectSendLimit) << "the queue was never needed";
    // The reading is taken before each send, so one message may still carry the buffer past the
    // limit. What is ruled out is starting a send at or above it.
    EXPECT_LT(probe.highestBeforeSend, ClientSession::kDirectSendLimit) << "a send ignored the limit";
}

TEST_F(ClientSessionPeerTest, VideoArrivesPausesAndResumes) {
    connect();
    ASSERT_TRUE(zibtest::waitUntil([&] { return phone->connection->decodedVideoFrames() >= 10; }, 30s));
    // The fixture passes no audio track, so one video track is all the phone may see.
    EXPECT_EQ(phone->tracks, (std::vector<std::string>{"video"}));

    zibtest::runAsync(session->setVideoPaused(true));
    // Frames already sent or waiting in the decoder may still appear after the pause, so the count
    // is read only after a quiet second.
    ASSERT_TRUE(videoSettles(*phone->connection)) << "frames kept coming while paused";
    const std::uint64_t paused = phone->connection->decodedVideoFrames();

    zibtest::runAsync(session->setVideoPaused(false));
    // Measured from the paused count, so frames from before the pause cannot satisfy it.
    ASSERT_TRUE(
        zibtest::waitUntil([&] { return phone->connection->decodedVideoFrames() >= paused + 10; }, 30s));
}

TEST_F(ClientSessionPeerTest, IceRestartRenegotiatesWithoutDroppingChannels) {
    connect();
    zibtest::runAsync(session->createOffer(true));
    // The first answer belongs to connect(), so the second one is the reply to the restart.
    ASSERT_TRUE(zibtest::waitUntil([&] { return phone->answerSdps.size() == 2; }, 30s))
        << testing::PrintToString(phone->failures);
    // GStreamer 1.22's webrtcbin keeps the ICE credentials in a restart
    // offer, so what is checked is the renegotiation around the channels.
    ASSERT_EQ(phone->offers.size(), 2u);
    EXPECT_TRUE(phone->failures.empty()) << testing::PrintToString(phone->failures);

    // One message on each kind of path shows that the channels from before the restart still carry
    // data.
    session->sendDataChannelMessage(R"({"type":"after"})");
    session->sendChunkedMessage(R"({"type":"after"})");
    ASSERT_TRUE(
        zibtest::waitUntil([&] { return !phone->inputReceived.empty() && !phone->dataReceived.empty(); }));
    EXPECT_TRUE(phone->channelsOpen());
    // The list reaches back to the first connection, so a brief disconnect or failure during the
    // restart would show here even if the connection recovered.
    for (const auto state : phone->states) {
        EXPECT_TRUE(state == rtc::PeerConnectionState::Connecting ||
                    state == rtc::PeerConnectionState::Connected)
            << rtc::toString(state);
    }
    EXPECT_EQ(session->connectionState(), rtc::PeerConnectionState::Connected);
}

TEST_F(ClientSessionPeerTest, AfterCloseTheSessionReportsNothing) {
    connect();
    // A copy taken while connected; the list must still be equal to it at the end.
    const auto before = phone->events;
    zibtest::runAsync(session->close());
    EXPECT_EQ(session->connectionState(), rtc::PeerConnectionState::Closed);
    // The phone sees the channels go; the host reports none of it.
    ASSERT_TRUE(zibtest::waitUntil(
        [&] {
            return phoneChannel("input").state() == DCState::Closed &&
                   phoneChannel("terminal").state() == DCState::Closed;
        },
        30s));
    // Gives any report still waiting in the event loop the chance to arrive before the comparison.
    zibtest::drainEvents();
    EXPECT_EQ(phone->events, before);
    // Keeps TearDown from closing the session again. The phone still holds its own pointer, so
    // this does not destroy it.
    session.reset();
}

} // namespace
