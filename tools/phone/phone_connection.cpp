/*
 * Carries a phone's WebRTC session from signaling to channel messages. An offer received through
 * signaling is queued, then answered on a peer connection created for the first offer after
 * connect(); channels the host opens on that peer are adopted, tracked by label and fed to the
 * handlers. Peer and channel callbacks hold a raw pointer to this object, so detachPeer() must
 * remove them before the peer is let go. Coroutine steps that can outlast the object or its peer
 * recheck both after each wait.
 */
#include "tools/phone/phone_connection.h"

#include "protocol/chunked_codec.h"

#include <QUuid>
#include <stdexcept>

namespace zibphone {

namespace {
// Compared as a whole with _open, so a channel added to or dropped from the host's set must be
// changed here too.
const std::set<std::string> kHostChannels{PhoneConnection::kData, PhoneConnection::kInput,
                                          PhoneConnection::kTerminal};
// Eight characters are exactly the first group of a UUID, so the id holds hex digits and no dash.
constexpr qsizetype kMessageIdLength = 8;

// A chunked message's id: the first characters of a random version-4 UUID.
std::string newMessageId() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).left(kMessageIdLength).toStdString();
}

// An absent sdpMid is sent as JSON null and an absent line index as 0, so all three keys are
// present.
nlohmann::json candidateJson(const zib::rtc::IceCandidate& candidate) {
    return {{"candidate", candidate.candidate},
            {"sdpMid", candidate.sdpMid ? nlohmann::json(*candidate.sdpMid) : nlohmann::json()},
            {"sdpMLineIndex", candidate.sdpMLineIndex.value_or(0)}};
}

// Handlers are optional: an unset one is skipped, where calling an empty std::function would
// throw.
template <typename Handler, typename... Args>
void call(const Handler& handler, Args&&... args) {
    if (handler) {
        handler(std::forward<Args>(args)...);
    }
}
} // namespace

PhoneConnection::PhoneConnection(std::unique_ptr<PhoneSignaling> signaling)
    : _signaling(std::move(signaling))
    , _reassembler([this](const std::string& line) { report(line); }) {
    // The callback captures this, so the destructor takes it back before the members go.
    _signaling->setOnMessage(
        [this](const std::string& type, const nlohmann::json& data) { handleSignaling(type, data); });
    QObject::connect(&_cleanupTimer, &QTimer::timeout, [this] { _reassembler.cleanupStale(); });
    _cleanupTimer.start(kStaleChunkCleanup);
}

PhoneConnection::~PhoneConnection() {
    // Expiring _alive comes first, so that an answer() still waiting stops when it resumes instead
    // of using this object.
    _alive.reset();
    _signaling->setOnMessage({});
    detachPeer();
}

QCoro::Task<std::shared_ptr<PhoneConnection>> PhoneConnection::open(PhoneState& state, QString serverUrl,
                                                                    std::chrono::milliseconds timeout) {
    auto opening = PhoneSignaling::openToPairedHost(state, serverUrl, timeout);
    auto signaling = co_await opening;
    if (!signaling) {
        co_return std::shared_ptr<PhoneConnection>{};
    }
    co_return std::make_shared<PhoneConnection>(std::move(signaling));
}

void PhoneConnection::connect(const nlohmann::json& data) {
    if (_disconnected) {
        throw std::logic_error("PhoneConnection::connect after disconnect");
    }
    // The host answers a repeated "connect" with a new session and a new
    // offer: the next offer starts a new peer connection. The current one
    // stays up until then, so that the host can close its channels in order
    // instead of waiting for a peer that has gone.
    if (auto previous = _peer) {
        // previous keeps the peer alive while detachPeer() clears _peer and its callbacks. With
        // _peer empty, answer() creates a new peer for the next offer.
        detachPeer();
        _retiring.push_back(std::move(previous));
    }
    _signaling->send("connect", data);
}

QCoro::Task<> PhoneConnection::disconnect() {
    // Set before anything else, so that signaling and channel messages arriving during the close
    // are dropped. The object must stay alive until this coroutine finishes, since members are
    // used after the wait.
    _disconnected = true;
    _signaling->send("disconnect");
    // As a phone app leaving: the connection closes at once; the host
    // neither needs nor waits for this side's part in closing its channels.
    auto peer = _peer;
    // Callbacks are removed before closing, so the close itself is not reported to the handlers;
    // the local copy keeps the peer for close().
    detachPeer();
    closeRetiring();
    if (peer) {
        auto closing = peer->close();
        co_await closing;
    }
    // detachPeer() left the state at New and removed the callback that would update it, so the
    // final state is set by hand.
    _state = zib::rtc::PeerConnectionState::Closed;
    _signaling->close();
}

void PhoneConnection::closeRetiring() {
    // The list is emptied as it is taken, so no peer is closed twice. The closes are stored rather
    // than awaited, and answering the new offer does not wait for them.
    for (auto& peer : std::exchange(_retiring, {})) {
        _steps.push_back(peer->close());
    }
}

bool PhoneConnection::allChannelsOpen() const {
    return _open == kHostChannels;
}

std::vector<std::string> PhoneConnection::missingChannels() const {
    std::vector<std::string> missing;
    for (const auto& label : kHostChannels) {
        if (!_open.contains(label)) {
            missing.push_back(label);
        }
    }
    return missing;
}

// Figures belong to the current peer: they fall back to defaults when a repeated connect() drops
// it, and decodedVideoFrames() starts again from 0.
zib::rtc::VideoReceiveStats PhoneConnection::videoReceiveStats() const {
    return _peer ? _peer->videoReceiveStats() : zib::rtc::VideoReceiveStats{};
}

zib::rtc::DecodedPicture PhoneConnection::latestVideoPicture() const {
    return _peer ? _peer->latestVideoPicture() : zib::rtc::DecodedPicture{};
}

// Sending.

std::shared_ptr<zib::rtc::DataChannel> PhoneConnection::openChannel(const std::string& label) const {
    // A channel is in _channels from its adoption but in _open only while its state is Open, so
    // both are checked.
    const auto it = _channels.find(label);
    return it != _channels.end() && _open.contains(label) ? it->second : nullptr;
}

template <typename Send>
bool PhoneConnection::sendOn(const std::string& label, const Send& send) {
    const auto channel = openChannel(label);
    if (!channel) {
        return false;
    }
    try {
        send(*channel);
        return true;
    } catch (const std::exception& error) {
        report(label + ": " + error.what());
        return false;
    }
}

bool PhoneConnection::sendText(const std::string& label, const std::string& text) {
    // "data" is refused because its texts must travel in chunk envelopes, which sendChunked()
    // makes.
    if (label != kInput && label != kTerminal) {
        throw std::invalid_argument("sendText takes \"input\" or \"terminal\", not \"" + label + "\"");
    }
    return sendOn(label, [&](zib::rtc::DataChannel& channel) { channel.send(text); });
}

bool PhoneConnection::sendChunked(const std::string& text) {
    // Encoding runs inside the callback, so an exception from the encoder is also reported and
    // turned into false by sendOn().
    return sendOn(kData, [&](zib::rtc::DataChannel& channel) {
        for (const auto& envelope : zib::protocol::encodeChunkEnvelopes(text, newMessageId())) {
            channel.send(envelope);
        }
    });
}

bool PhoneConnection::sendBytes(const zib::rtc::Bytes& bytes) {
    return sendOn(kTerminal, [&](zib::rtc::DataChannel& channel) { channel.sendBinary(bytes); });
}

// Signaling: the host's acknowledgement, offers and candidates.

void PhoneConnection::handleSignaling(const std::string& type, const nlohmann::json& data) {
    if (_disconnected) {
        return;
    }
    if (type == "connect_ack") {
        // A missing or non-boolean value leaves the earlier answer, or none, in place.
        if (data.is_object() && data.contains("display") && data["display"].is_boolean()) {
            _hostSharesDesktop = data["display"].get<bool>();
        }
        call(_onConnectAck, data.is_object() ? data.value("hostname", std::string()) : std::string());
    } else if (type == "webrtc_offer" && data.is_object() && data.contains("sdp") &&
               data["sdp"].is_string()) {
        const nlohmann::json iceServers = data.value("iceServers", nlohmann::json::array());
        // The step may run after this call has returned, so it holds its own copies of the offer's
        // data and a weak pointer to check first.
        auto step = [this, alive = std::weak_ptr<bool>(_alive), sdp = data["sdp"].get<std::string>(),
                     iceServers] { return answer(alive, sdp, iceServers); };
        _steps.push_back(_answers.append(step));
    } else if (type == "webrtc_ice_candidate" && data.is_object() && data.contains("candidate") &&
               data["candidate"].is_string()) {
        addCandidate(data);
    }
}

void PhoneConnection::addCandidate(const nlohmann::json& data) {
    zib::rtc::IceCandidate candidate{data["candidate"].get<std::string>(), std::nullopt, 0};
    if (data.contains("sdpMid") && data["sdpMid"].is_string()) {
        candidate.sdpMid = data["sdpMid"].get<std::string>();
    }
    if (data.contains("sdpMLineIndex") && data["sdpMLineIndex"].is_number_integer()) {
        candidate.sdpMLineIndex = data["sdpMLineIndex"].get<int>();
    }
    // A candidate can be applied only after the remote description. One arriving earlier waits in
    // _pendingCandidates until answer() has applied the offer.
    if (_peer && _remoteDescriptionSet) {
        _steps.push_back(_peer->addIceCandidate(std::move(candidate)));
    } else {
        _pendingCandidates.push_back(std::move(candidate));
    }
}

QCoro::Task<> PhoneConnection::answer(std::weak_ptr<bool> alive, std::string sdp, nlohmann::json iceServers) {
    // The step may have waited behind earlier offers while the object was destroyed or
    // disconnected.
    if (alive.expired() || _disconnected) {
        co_return;
    }
    // No peer means this is the first offer since connect(), so the replaced peers can now close.
    // With a peer present, the offer is a renegotiation and reuses it.
    if (!_peer) {
        closeRetiring();
        createPeer(iceServers);
    }
    // The copy keeps the peer alive across the waits. Comparing it with _peer afterwards shows
    // whether connect() or disconnect() dropped it meanwhile, in which case the answer is
    // abandoned.
    const auto peer = _peer;
    try {
        auto applying = peer->setRemoteDescription({"offer", std::move(sdp)});
        co_await applying;
        if (alive.expired() || peer != _peer) {
            co_return;
        }
        // There is no wait between setting the flag and emptying the queue, so each candidate is
        // either queued and flushed here or added directly.
        _remoteDescriptionSet = true;
        for (auto& candidate : std::exchange(_pendingCandidates, {})) {
            _steps.push_back(peer->addIceCandidate(std::move(candidate)));
        }
        auto answering = peer->createAnswer();
        const auto description = co_await answering;
        if (alive.expired() || peer != _peer) {
            co_return;
        }
        auto applyingLocal = peer->setLocalDescription(description);
        co_await applyingLocal;
        if (alive.expired() || peer != _peer) {
            co_return;
        }
        _signaling->send("webrtc_answer", {{"sdp", description.sdp}});
    } catch (const std::exception& error) {
        if (!alive.expired()) {
            report(std::string("cannot answer the offer: ") + error.what());
        }
    }
}

// The peer connection and its channels.

void PhoneConnection::createPeer(const nlohmann::json& iceServers) {
    _peer = zib::rtc::defaultPeerConnectionFactory().createPeerConnection(
        {{"iceServers", iceServers}, {"sdpSemantics", "unified-plan"}});
    _peer->setOnIceCandidate([this](const zib::rtc::IceCandidate& candidate) {
        // Candidates are sent one by one as they are found, not collected into the answer.
        _signaling->send("webrtc_ice_candidate", candidateJson(candidate));
    });
    _peer->setOnConnectionState([this](zib::rtc::PeerConnectionState state) {
        _state = state;
        call(_onConnectionState, state);
        // The handler just called may itself call connect() or disconnect(), which clears _peer,
        // so it is checked again.
        if (const auto reason = _peer ? _peer->failureReason() : std::nullopt) {
            call(_onError, "the host's connection was refused: " + *reason);
        }
    });
    _peer->setOnDataChannel([this](std::shared_ptr<zib::rtc::DataChannel> channel) { adopt(channel); });
    _peer->setOnTrack([this](const std::string& kind) { call(_onTrack, kind); });
}

void PhoneConnection::adopt(const std::shared_ptr<zib::rtc::DataChannel>& channel) {
    const std::string label = channel->label();
    _channels[label] = channel;
    const auto onState = [this, label](zib::rtc::DataChannelState state) {
        if (state == zib::rtc::DataChannelState::Open) {
            // insert() reports whether the label was new, so a repeated Open state does not
            // announce the channel twice.
            if (_open.insert(label).second) {
                call(_onChannelOpen, label);
            }
        } else {
            _open.erase(label);
            // The remaining chunks of a half-received message cannot come once the channel is
            // closed, so the partial text is dropped.
            if (label == kData && state == zib::rtc::DataChannelState::Closed) {
                _reassembler.clear();
            }
        }
    };
    channel->setOnMessage(
        [this, label](const zib::rtc::DataChannelMessage& message) { receive(label, message); });
    channel->setOnStateChange(onState);
    // The channel may already be open when it is handed over; applying its current state here
    // catches an Open that no later change would report.
    onState(channel->state());
}

void PhoneConnection::receive(const std::string& label, const zib::rtc::DataChannelMessage& message) {
    if (_disconnected) {
        return;
    }
    if (label != kData) {
        call(_onMessage, label, message);
        return;
    }
    if (message.isBinary) {
        report("data: ignoring a binary message");
        return;
    }
    std::optional<std::string> complete;
    try {
        complete = _reassembler.processChunkJson(message.text);
    } catch (const std::exception& error) {
        report(std::string("data: ") + error.what());
        return;
    }
    // An empty result means more chunks are needed. A complete text is passed on as one text
    // message, so the handler does not see envelopes.
    if (complete) {
        call(_onMessage, label, zib::rtc::DataChannelMessage{false, std::move(*complete), {}});
    }
}

void PhoneConnection::report(const std::string& what) const {
    call(_onError, what);
}

void PhoneConnection::detachPeer() {
    // Others may still hold these channels and the peer, for example _retiring or a waiting
    // answer(), so dropping the pointers alone would not stop their callbacks.
    for (auto& [label, channel] : _channels) {
        channel->setOnStateChange({});
        channel->setOnMessage({});
    }
    _channels.clear();
    _open.clear();
    _reassembler.clear();
    if (_peer) {
        _peer->setOnIceCandidate({});
        _peer->setOnConnectionState({});
        _peer->setOnDataChannel({});
        _peer->setOnTrack({});
        _peer.reset();
    }
    // The next peer starts fresh: candidates queued for the old one are discarded, and new ones
    // wait again for a remote description.
    _state = zib::rtc::PeerConnectionState::New;
    _remoteDescriptionSet = false;
    _pendingCandidates.clear();
}

} // namespace zibphone
