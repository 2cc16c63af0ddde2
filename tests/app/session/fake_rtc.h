/*
 * Simulates peer connections, data channels, tracks and senders in memory, so session code can run
 * against the rtc interfaces without a network. A factory builds each connection and hands it its
 * own journal; the connection passes that journal on to the channels it creates, which is why
 * steps taken by different objects can be compared in order. Results come back as already
 * completed futures unless a hold flag is set, in which case the test finishes the matching
 * completer itself. Failure flags are public fields that must be set before the call they affect.
 * Events happen when the test fires the stored handlers.
 */
#pragma once

#include "rtc/peer_connection.h"

#include <deque>
#include <set>

// A recording stand-in for the WebRTC layer: the test sets channel states,
// buffered amounts, encodings and capabilities, fires the connection's events,
// and reads back what was sent and which settings were used. Closing and the
// order of notable steps go to one shared journal ("channel input",
// "track video", "detach pc", "close input", "detach data", "close pc").
namespace zibtest::rtc {

using namespace zib::rtc;
using Journal = std::shared_ptr<std::vector<std::string>>;

// Calls a copy, as the real layer does, so a handler may detach itself.
template <typename Handler, typename... Args>
void fire(const Handler& handler, Args&&... args) {
    // An empty handler is skipped, so firing before the owner registers or after it detaches does
    // nothing, where calling an empty std::function would throw. The copy also keeps the captured
    // state alive until the call returns.
    if (auto copy = handler) {
        copy(std::forward<Args>(args)...);
    }
}

inline RtpCodecCapability codec(std::string mimeType, std::string fmtp = {}) {
    RtpCodecCapability capability;
    capability.mimeType = std::move(mimeType);
    capability.sdpFmtpLine = std::move(fmtp);
    return capability;
}

class FakeDataChannel : public DataChannel {
public:
    FakeDataChannel(std::string label, DataChannelInit init, Journal journal)
        : settings(std::move(init))
        , _label(std::move(label))
        , _journal(std::move(journal)) {}

    std::string label() const override { return _label; }
    std::string protocol() const override { return settings.protocol; }
    bool ordered() const override { return settings.ordered; }
    std::optional<int> maxRetransmits() const override { return settings.maxRetransmits; }
    // Counts each look, which is why the counter is mutable. A test that reads currentState
    // directly leaves the count alone.
    DataChannelState state() const override {
        ++stateReads;
        return currentState;
    }
    std::uint64_t bufferedAmount() const override {
        ++bufferedReads;
        return buffered;
    }

    // A refused send throws before anything is recorded, so sentTexts and buffered stay as they
    // were. The channel state is not checked: text is accepted even while Connecting.
    void send(const std::string& text) override {
        if (failTextSends) {
            throw RtcError("send refused");
        }
        sentTexts.push_back(text);
        if (accumulate) {
            buffered += text.size();
        }
    }
    void sendBinary(const Bytes& bytes) override {
        // The index counts attempts, not successes, and moves on even when the send throws. With
        // failingBinarySends holding 1, three sends record the first and third frames, and
        // binarySendAttempts ends at 3.
        const std::size_t index = binarySendAttempts++;
        if (failingBinarySends.count(index) != 0) {
            throw RtcError("frame refused");
        }
        sentBinary.push_back(bytes);
        // Sending only ever raises the amount: frames of 3 and 5 bytes take it from 0 to 8. To
        // imitate draining, the test lowers buffered itself.
        if (accumulate) {
            buffered += bytes.size();
        }
    }

    // The journal entry is written when closing starts, even if it is held. A held close leaves
    // currentState untouched, and completing pendingClose does not change it either. No state
    // event is fired in either case; setState does that.
    zib::Future<void> close() override {
        _journal->push_back("close " + _label);
        if (holdClose) {
            return pendingClose.future();
        }
        currentState = DataChannelState::Closed;
        return zib::Future<void>::completed();
    }

    // Only the change from a set handler to an empty one is journaled. Clearing twice gives one
    // "detach" entry, and replacing one handler with another gives none.
    void setOnMessage(MessageHandler handler) override {
        if (!handler && onMessage) {
            _journal->push_back("detach " + _label);
        }
        onMessage = std::move(handler);
    }
    void setOnStateChange(StateHandler handler) override { onStateChange = std::move(handler); }

    // Test side.
    void setState(DataChannelState state) {
        // The state is stored before the handler runs, so a handler that calls state() already
        // sees the new value.
        currentState = state;
        fire(onStateChange, state);
    }
    void receiveText(const std::string& text) { fire(onMessage, DataChannelMessage{false, text, {}}); }
    void receiveBinary(const Bytes& bytes) { fire(onMessage, DataChannelMessage{true, {}, bytes}); }

    // The options given at creation; label aside, the channel's getters answer from here, so a
    // test can check what the owner asked for.
    DataChannelInit settings;
    DataChannelState currentState = DataChannelState::Connecting;
    std::uint64_t buffered = 0;
    bool accumulate = false; // every send adds its size to the buffered amount
    bool failTextSends = false;
    std::set<std::size_t> failingBinarySends; // indexes of sendBinary calls that throw
    std::size_t binarySendAttempts = 0;
    mutable int stateReads = 0; // how often the owner looked
    mutable int bufferedReads = 0;
    bool holdClose = false;
    zib::Completer<void> pendingClose;
    std::vector<std::string> sentTexts;
    std::vector<Bytes> sentBinary;
    MessageHandler onMessage;
    StateHandler onStateChange;

private:
    std::string _label;
    Journal _journal;
};

class FakeTrack : public MediaStreamTrack {
public:
    explicit FakeTrack(std::string kind)
        : _kind(std::move(kind)) {}
    // The id is derived from the kind, "video" giving "video-track", so two tracks of the same
    // kind share an id.
    std::string id() const override { return _kind + "-track"; }
    std::string kind() const override { return _kind; }
    bool enabled() const override { return true; }
    void setEnabled(bool) override {}
    zib::Future<void> stop() override { return zib::Future<void>::completed(); }

private:
    std::string _kind;
};

class FakeStream : public MediaStream {
public:
    // The stream reports no tracks of its own. The fake connection's addTrack ignores its stream
    // argument, so nothing there depends on these lists.
    std::string id() const override { return "stream"; }
    std::vector<std::shared_ptr<MediaStreamTrack>> videoTracks() const override { return {}; }
    std::vector<std::shared_ptr<MediaStreamTrack>> audioTracks() const override { return {}; }
    zib::Future<void> dispose() override { return zib::Future<void>::completed(); }
};

class FakeSender : public RtpSender {
public:
    FakeSender(std::shared_ptr<MediaStreamTrack> track, std::vector<RtpEncodingParameters> encodings)
        : current{std::move(encodings)}
        , _track(std::move(track)) {}
    std::shared_ptr<MediaStreamTrack> track() const override { return _track; }
    RtpParameters parameters() const override { return current; }
    // Refusal arrives through a failed future, not a throw, and leaves both current and applied
    // unchanged. On success the copy into applied must come before the move, which may empty the
    // argument.
    zib::Future<void> setParameters(RtpParameters parameters) override {
        if (failSetParameters) {
            return zib::Future<void>::failed(std::make_exception_ptr(RtcError("parameters refused")));
        }
        applied.push_back(parameters);
        current = std::move(parameters);
        return zib::Future<void>::completed();
    }

    RtpParameters current;
    // Accepted changes in call order. The encodings the sender started with are not among them.
    std::vector<RtpParameters> applied;
    bool failSetParameters = false;

private:
    std::shared_ptr<MediaStreamTrack> _track;
};

class FakeTransceiver : public RtpTransceiver {
public:
    explicit FakeTransceiver(std::shared_ptr<FakeSender> sender)
        : _sender(std::move(sender)) {}
    std::optional<std::string> mid() const override { return std::nullopt; }
    std::shared_ptr<RtpSender> sender() const override { return _sender; }
    // Unlike setParameters, this throws directly from the call, and the earlier preferences
    // survive.
    void setCodecPreferences(std::vector<RtpCodecCapability> codecs) override {
        if (failPreferences) {
            throw RtcError("codec refused");
        }
        preferences = std::move(codecs);
    }

    // Empty optional means no preferences were ever accepted, which differs from an accepted empty
    // list.
    std::optional<std::vector<RtpCodecCapability>> preferences;
    bool failPreferences = false;

private:
    std::shared_ptr<FakeSender> _sender;
};

class FakePeerConnection : public PeerConnection {
public:
    // The parentheses around the JSON value matter: brace initialisation of nlohmann::json can
    // wrap the value in a one-element array.
    FakePeerConnection(nlohmann::json configuration, Journal journal)
        : configuration(std::move(configuration))
        , journal(std::move(journal)) {}

    // Stays New whatever the test fires through onConnectionState, so the owner learns of changes
    // from the event alone.
    PeerConnectionState connectionState() const override { return PeerConnectionState::New; }

    std::shared_ptr<DataChannel> createDataChannel(const std::string& label, DataChannelInit init) override {
        journal->push_back("channel " + label);
        auto channel = std::make_shared<FakeDataChannel>(label, std::move(init), journal);
        channels.push_back(channel);
        return channel;
    }
    // Encodings and failure flags are copied into the new objects here, so changing them later
    // does not reach existing senders. Sender and transceiver are appended together, so equal
    // indexes in the two lists belong to the same track. The track must not be null, since its
    // kind is read.
    std::shared_ptr<RtpSender> addTrack(std::shared_ptr<MediaStreamTrack> track,
                                        std::shared_ptr<MediaStream>) override {
        journal->push_back("track " + track->kind());
        auto sender = std::make_shared<FakeSender>(track, senderEncodings);
        sender->failSetParameters = failSenderParameters;
        senders.push_back(sender);
        auto transceiver = std::make_shared<FakeTransceiver>(sender);
        transceiver->failPreferences = failCodecPreferences;
        transceiverList.push_back(transceiver);
        return sender;
    }
    std::vector<std::shared_ptr<RtpTransceiver>> transceivers() const override {
        // Builds a new list of base pointers; the transceivers themselves are shared with
        // transceiverList.
        return {transceiverList.begin(), transceiverList.end()};
    }

    // Constraints are recorded before the failure check, so failed calls count towards the number
    // in the text: if the first call fails, the next offer is "sdp-2". A held offer is kept in
    // heldOffer for the test to complete pendingOffer with.
    zib::Future<SessionDescription> createOffer(nlohmann::json constraints) override {
        offerConstraints.push_back(constraints);
        if (failCreateOffer) {
            return zib::Future<SessionDescription>::failed(std::make_exception_ptr(RtcError("no offer")));
        }
        SessionDescription offer{"offer", "sdp-" + std::to_string(offerConstraints.size())};
        if (holdOffer) {
            heldOffer = offer;
            return pendingOffer.future();
        }
        return zib::Future<SessionDescription>::completed(offer);
    }
    zib::Future<SessionDescription> createAnswer() override {
        return zib::Future<SessionDescription>::completed(SessionDescription{"answer", "sdp"});
    }
    zib::Future<void> setLocalDescription(SessionDescription description) override {
        localDescriptions.push_back(description);
        return zib::Future<void>::completed();
    }
    // A refused description is not recorded, so remoteDescriptions lists just the accepted ones.
    zib::Future<void> setRemoteDescription(SessionDescription description) override {
        if (failRemoteDescription) {
            return zib::Future<void>::failed(std::make_exception_ptr(RtcError("bad answer")));
        }
        remoteDescriptions.push_back(description);
        return zib::Future<void>::completed();
    }
    // Candidates are accepted at any time, even before a remote description, and kept in arrival
    // order.
    zib::Future<void> addIceCandidate(IceCandidate candidate) override {
        remoteCandidates.push_back(candidate);
        return zib::Future<void>::completed();
    }
    zib::Future<void> close() override {
        journal->push_back("close pc");
        return zib::Future<void>::completed();
    }
    VideoReceiveStats videoReceiveStats() const override { return {}; }
    DecodedPicture latestVideoPicture() const override { return {}; }

    void setOnIceCandidate(std::function<void(const IceCandidate&)> handler) override {
        onIceCandidate = std::move(handler);
    }
    void setOnIceConnectionState(std::function<void(IceConnectionState)> handler) override {
        onIceConnectionState = std::move(handler);
    }
    void setOnIceGatheringState(std::function<void(IceGatheringState)> handler) override {
        onIceGatheringState = std::move(handler);
    }
    // Of the four stored handlers, this one alone marks detaching in the journal, and only when a
    // set handler is cleared. Use hasHandlers to check that the others were cleared too.
    void setOnConnectionState(std::function<void(PeerConnectionState)> handler) override {
        if (!handler && onConnectionState) {
            journal->push_back("detach pc");
        }
        onConnectionState = std::move(handler);
    }
    // Both handlers are dropped, so incoming channels and remote tracks cannot be simulated here.
    void setOnDataChannel(std::function<void(std::shared_ptr<DataChannel>)>) override {}
    void setOnTrack(std::function<void(const std::string&)>) override {}

    // Returns the earliest channel with that label, or null if none was created.
    std::shared_ptr<FakeDataChannel> channel(const std::string& label) const {
        for (const auto& channel : channels) {
            if (channel->label() == label) {
                return channel;
            }
        }
        return nullptr;
    }
    bool hasHandlers() const {
        return onIceCandidate || onIceConnectionState || onIceGatheringState || onConnectionState;
    }

    nlohmann::json configuration;
    Journal journal;
    // Starts with one default encoding, so a new sender has an entry to adjust. Replace it before
    // addTrack to test none or several.
    std::vector<RtpEncodingParameters> senderEncodings{RtpEncodingParameters{}};
    std::vector<std::shared_ptr<FakeDataChannel>> channels;
    std::vector<std::shared_ptr<FakeSender>> senders;
    std::vector<std::shared_ptr<FakeTransceiver>> transceiverList;
    std::vector<nlohmann::json> offerConstraints;
    std::vector<SessionDescription> localDescriptions;
    std::vector<SessionDescription> remoteDescriptions;
    std::vector<IceCandidate> remoteCandidates;
    bool failSenderParameters = false; // for the senders made from here on
    bool failCodecPreferences = false; // for the transceivers made from here on
    bool failCreateOffer = false;
    bool failRemoteDescription = false;
    bool holdOffer = false;
    SessionDescription heldOffer;
    zib::Completer<SessionDescription> pendingOffer;

    // Public so the test can raise the events itself, ideally through fire, which tolerates an
    // unset handler.
    std::function<void(const IceCandidate&)> onIceCandidate;
    std::function<void(IceConnectionState)> onIceConnectionState;
    std::function<void(IceGatheringState)> onIceGatheringState;
    std::function<void(PeerConnectionState)> onConnectionState;
};

class FakeFactory : public PeerConnectionFactory {
public:
    // A failed creation throws before last is replaced, so last still points to the previous
    // connection, if there was one. Prepare runs ahead of the return, which makes it the place to
    // set flags that the owner's first calls will meet.
    std::shared_ptr<PeerConnection> createPeerConnection(nlohmann::json configuration) override {
        if (failCreate) {
            throw RtcError("no peer connection today");
        }
        last = std::make_shared<FakePeerConnection>(std::move(configuration), journal);
        if (prepare) {
            prepare(*last);
        }
        return last;
    }
    // Any kind other than "video" gets an empty list.
    std::vector<RtpCodecCapability> senderCapabilities(const std::string& kind) const override {
        return kind == "video" ? videoCodecs : std::vector<RtpCodecCapability>{};
    }

    // Shared by all connections from this factory, so steps of a second connection follow those of
    // the first in one sequence.
    Journal journal = std::make_shared<std::vector<std::string>>();
    std::vector<RtpCodecCapability> videoCodecs{codec("video/VP8"), codec("video/VP9"), codec("video/H264")};
    bool failCreate = false;
    std::function<void(FakePeerConnection&)> prepare; // runs on each new connection before it is used
    std::shared_ptr<FakePeerConnection> last;
};

} // namespace zibtest::rtc
