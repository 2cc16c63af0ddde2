/*
 * Runs one phone's peer connection from set-up to close. initialize builds the connection, its
 * channels and its senders; until it has done so, the negotiation and send calls return without
 * effect. Arriving events pass through handlers that hold the session weakly and go on to the
 * delegate, while outgoing messages leave on three channels, with a queue and a polling loop
 * behind "input" alone. The coroutines share the members with close(), which can run while they
 * are suspended, so they keep the session alive, work on their own copies of what close() takes
 * away, and check _closed before going on to the delegate.
 */
#include "app/session/client_session.h"

#include "app/core/host_environment.h"
#include "app/core/log_service.h"
#include "app/identity/device_storage.h"
#include "async/future.h"
#include "protocol/terminal_frame.h"

#include <QCoro/QCoroTimer>
#include <QRegularExpression>
#include <QStringList>

namespace zib {

namespace {
const QString kSource = QStringLiteral("Session");
// Used by sendTerminalBytes alone, which logs straight through hlog, so its lines carry no device
// id prefix.
const QString kTerminalSource = QStringLiteral("RTC");

QString text(const std::string& value) {
    return QString::fromStdString(value);
}

// Works for each state enum that has an rtc::toString overload; here these are the ICE connection,
// ICE gathering and peer connection states.
template <typename State>
QString stateName(State state) {
    return text(rtc::toString(state));
}

// A handler that calls method on the session while it exists. The call is the
// handler's last act, so the session may detach the handler from inside it.
template <typename... Args>
auto weakHandler(std::weak_ptr<ClientSession> session, void (ClientSession::*method)(Args...)) {
    // A strong pointer here would form a cycle, from session to channel to handler and back to the
    // session, and the session would not be destroyed. The locked pointer keeps the session alive
    // until the method returns, even if the call makes its owner drop it.
    return [session = std::move(session), method](Args... args) {
        if (const auto self = session.lock()) {
            (self.get()->*method)(args...);
        }
    };
}

rtc::DataChannelInit channelInit(std::optional<int> maxRetransmits) {
    rtc::DataChannelInit init;
    init.ordered = true;
    // Without a value the channel is reliable: a lost message is retransmitted until it arrives or
    // the channel closes. With a value it is given up after that many retransmissions.
    init.maxRetransmits = maxRetransmits;
    init.protocol = "sctp";
    // The channel is announced to the phone in-band, so the phone receives it as an event and does
    // not create it with a matching id.
    init.negotiated = false;
    return init;
}

// Messages on "input" arrive in order, so a lost one holds up those behind it. Giving it up after
// three retransmissions bounds that delay, at the price that an input message can go missing.
constexpr int kInputMaxRetransmits = 3;
} // namespace

// Stores its arguments and builds nothing: the handlers need weak_from_this, which is still empty
// during construction. The delegate and the factory are not owned and must outlive the session.
ClientSession::ClientSession(ClientSessionDelegate& delegate, QString deviceId, quint64 generation,
                             rtc::PeerConnectionFactory& factory)
    : _delegate(&delegate)
    , _deviceId(std::move(deviceId))
    , _generation(generation)
    , _factory(factory) {}

ClientSession::~ClientSession() = default;

void ClientSession::_log(const QString& message) const {
    hlog(QStringLiteral("[") + _deviceId + QStringLiteral("] ") + message, kSource);
}

nlohmann::json ClientSession::iceServers() {
    nlohmann::json servers = nlohmann::json::array();
    servers.push_back(nlohmann::json{{"urls", kStunServerUrl.toStdString()}});
    const QString turnUrl = readConfig(QStringLiteral("TURN_SERVER_URL"));
    if (!turnUrl.isEmpty()) {
        nlohmann::json turn{{"urls", turnUrl.toStdString()}};
        const QString username = readConfig(QStringLiteral("TURN_SERVER_USERNAME"));
        const QString credential = readConfig(QStringLiteral("TURN_SERVER_PASSWORD"));
        // Username and credential are added independently, and one that is not set is left out
        // rather than sent as an empty string. With only TURN_SERVER_URL set, the list has two
        // entries and the second holds just its urls.
        if (!username.isEmpty()) {
            turn["username"] = username.toStdString();
        }
        if (!credential.isEmpty()) {
            turn["credential"] = credential.toStdString();
        }
        servers.push_back(std::move(turn));
    }
    return servers;
}

nlohmann::json ClientSession::_configuration() {
    // Under unified-plan each added track has a transceiver of its own, which is what
    // _setCodecPreferences walks through to find the video one.
    return {{"iceServers", iceServers()}, {"sdpSemantics", "unified-plan"}};
}

// The host sends media and receives none, so both receive flags are false. IceRestart is added
// only on request; it makes the offer carry new ICE credentials, so that a connection can look for
// a new network path without being rebuilt.
nlohmann::json ClientSession::_offerConstraints(bool iceRestart) {
    nlohmann::json mandatory{{"OfferToReceiveAudio", false}, {"OfferToReceiveVideo", false}};
    if (iceRestart) {
        mandatory["IceRestart"] = true;
    }
    return {{"mandatory", std::move(mandatory)}};
}

// Builds a short summary of a candidate line for the log. A UDP candidate with "typ relay" and an
// IPv4 address becomes "relay/udp", the address and "(TURN)"; one without a type or transport
// shows "unknown" or "?" in that place.
QString ClientSession::_parseIceCandidateType(const QString& candidate) {
    if (candidate.isEmpty()) {
        return QStringLiteral("empty");
    }
    static const QRegularExpression typePattern(QStringLiteral("typ (\\w+)"));
    static const QRegularExpression transportPattern(QStringLiteral("udp|tcp"),
                                                     QRegularExpression::CaseInsensitiveOption);
    // The first dotted address is taken, which in a candidate line is the candidate's own and
    // comes before any related address. A candidate with only an IPv6 address or an mDNS name gets
    // no address in its summary.
    static const QRegularExpression addressPattern(QStringLiteral("\\d+\\.\\d+\\.\\d+\\.\\d+"));

    const auto typeMatch = typePattern.match(candidate);
    const QString type = typeMatch.hasMatch() ? typeMatch.captured(1) : QStringLiteral("unknown");
    const auto transportMatch = transportPattern.match(candidate);
    const QString transport =
        transportMatch.hasMatch() ? transportMatch.captured(0).toLower() : QStringLiteral("?");
    QString summary = type + QStringLiteral("/") + transport;
    if (const auto address = addressPattern.match(candidate); address.hasMatch()) {
        summary += QStringLiteral(" ") + address.captured(0);
    }
    if (type == QLatin1String("relay")) {
        summary += QStringLiteral(" (TURN)");
    }
    return summary;
}

// The steps depend on each other: handlers before anything can raise events, senders before their
// encoding and codecs are set. Any std::exception on the way becomes a log line and false; what
// was built by then stays in the members until close() releases it.
QCoro::Task<bool> ClientSession::initialize(std::shared_ptr<rtc::MediaStreamTrack> videoTrack,
                                            std::shared_ptr<rtc::MediaStream> stream,
                                            std::shared_ptr<rtc::MediaStreamTrack> audioTrack) {
    // Keeps the session alive while the coroutine is suspended, since members are used again after
    // the wait.
    const auto self = shared_from_this();
    try {
        const nlohmann::json configuration = _configuration();
        QStringList urls;
        bool withTurn = false;
        for (const auto& server : configuration["iceServers"]) {
            const QString url = text(server["urls"].get<std::string>());
            urls << url;
            withTurn = withTurn || url.contains(QLatin1String("turn:"));
        }
        _log(QStringLiteral("ICE servers: [") + urls.join(QStringLiteral(", ")) +
             QStringLiteral("] (TURN: ") + (withTurn ? QStringLiteral("true") : QStringLiteral("false")) +
             QStringLiteral(")"));

        if (!videoTrack || !stream) {
            throw rtc::RtcError("no video track or stream to send");
        }
        _peerConnection = _factory.createPeerConnection(configuration);
        if (!_peerConnection) {
            throw rtc::RtcError("the peer connection could not be created");
        }
        _installPeerConnectionHandlers();
        _createDataChannels(); // before any track
        _videoSender = _peerConnection->addTrack(videoTrack, stream);
        // The audio sender is not kept: pausing, the bitrate limit and the codec order concern
        // video alone.
        if (audioTrack) {
            _peerConnection->addTrack(audioTrack, stream);
        }
        auto limiting = _limitVideoEncoding();
        co_await limiting;
        // close() may have run during the wait and taken _peerConnection, which
        // _setCodecPreferences dereferences without a check. Throwing leads to the same log line
        // and false as other failures.
        if (_closed) {
            throw rtc::RtcError("the session was closed");
        }
        _setCodecPreferences();
        _log(QStringLiteral("Session initialized"));
        co_return true;
    } catch (const std::exception& error) {
        _log(QStringLiteral("Failed to initialize: ") + text(error.what()));
        co_return false;
    }
}

// The two ICE handlers only write to the log. What the delegate learns about the connection comes
// through _onConnectionState and _onIceCandidate.
void ClientSession::_installPeerConnectionHandlers() {
    const std::weak_ptr<ClientSession> session = weak_from_this();
    _peerConnection->setOnIceCandidate(weakHandler(session, &ClientSession::_onIceCandidate));
    _peerConnection->setOnIceConnectionState([session](rtc::IceConnectionState state) {
        if (const auto self = session.lock()) {
            self->_log(QStringLiteral("ICE connection state: ") + stateName(state));
            if (state == rtc::IceConnectionState::Failed) {
                self->_log(QStringLiteral("ICE FAILED - no valid candidate pair"));
            }
        }
    });
    _peerConnection->setOnIceGatheringState([session](rtc::IceGatheringState state) {
        if (const auto self = session.lock()) {
            self->_log(QStringLiteral("ICE gathering: ") + stateName(state));
        }
    });
    _peerConnection->setOnConnectionState(weakHandler(session, &ClientSession::_onConnectionState));
}

void ClientSession::_detachPeerConnectionHandlers() {
    // close() also runs on a session whose initialize failed early or was not called, and then
    // there is no connection to detach from.
    if (!_peerConnection) {
        return;
    }
    _peerConnection->setOnIceCandidate({});
    _peerConnection->setOnIceConnectionState({});
    _peerConnection->setOnIceGatheringState({});
    _peerConnection->setOnConnectionState({});
}

void ClientSession::_createDataChannels() {
    const std::weak_ptr<ClientSession> session = weak_from_this();

    _inputChannel = _peerConnection->createDataChannel("input", channelInit(kInputMaxRetransmits));
    _inputChannel->setOnStateChange(weakHandler(session, &ClientSession::_onInputState));
    _inputChannel->setOnMessage(weakHandler(session, &ClientSession::_onInputMessage));

    auto dataChannel = _peerConnection->createDataChannel("data", channelInit(std::nullopt));
    // The wrapper installs its own handlers on the channel, so the session sets callbacks on the
    // wrapper instead; setting them on the channel would cut off reassembly. The channel is
    // reliable because one lost envelope would leave its whole message incomplete.
    _chunkedChannel = std::make_unique<ChunkedDataChannel>(std::move(dataChannel));
    _chunkedChannel->onStateChange = weakHandler(session, &ClientSession::_onChunkedState);
    _chunkedChannel->onMessage = weakHandler(session, &ClientSession::_onChunkedMessage);

    _terminalChannel = _peerConnection->createDataChannel("terminal", channelInit(std::nullopt));
    _terminalChannel->setOnStateChange(weakHandler(session, &ClientSession::_onTerminalState));
    _terminalChannel->setOnMessage(weakHandler(session, &ClientSession::handleTerminalDataChannelMessage));
}

// A failure here is logged and not passed on, so initialize continues with the sender's existing
// encoding settings.
QCoro::Task<void> ClientSession::_limitVideoEncoding() {
    try {
        auto sender = _videoSender;
        // The sender's current parameters are read, changed and handed back as a whole, so the
        // fields not touched here keep their values. Only the first encoding is adjusted.
        rtc::RtpParameters parameters = sender->parameters();
        if (parameters.encodings.empty()) {
            co_return;
        }
        parameters.encodings.front().maxBitrate = kMaxVideoBitrate;
        // The value divides both width and height: 2.0 turns 1920x1080 into 960x540. It is read
        // here during initialize, so a later change of the setting does not reach a running
        // session.
        parameters.encodings.front().scaleResolutionDownBy = DeviceStorage::shared().getStreamQuality();
        auto applying = sender->setParameters(std::move(parameters));
        co_await applying;
    } catch (const std::exception& error) {
        _log(QStringLiteral("Failed to set encoding: ") + text(error.what()));
    }
}

// Puts the first VP9 entry in front, then the H.264 entries, then the rest, each group in its
// given order. For example VP8, H264-a, VP9-a, rtx, VP9-b, H264-b becomes VP9-a, H264-a, H264-b,
// VP8, rtx, VP9-b.
std::vector<rtc::RtpCodecCapability>
ClientSession::_preferredCodecOrder(std::vector<rtc::RtpCodecCapability> codecs) {
    const auto mimeContains = [](const rtc::RtpCodecCapability& codec, QLatin1String name) {
        return text(codec.mimeType).toLower().contains(name);
    };
    std::vector<rtc::RtpCodecCapability> ordered;
    // Entries are marked by position because several can share a MIME type and differ only in
    // their parameters; comparing by type would lose or repeat some.
    std::vector<bool> taken(codecs.size(), false);
    for (std::size_t i = 0; i < codecs.size(); ++i) {
        if (mimeContains(codecs[i], QLatin1String("vp9"))) {
            ordered.push_back(codecs[i]);
            taken[i] = true;
            break;
        }
    }
    for (std::size_t i = 0; i < codecs.size(); ++i) {
        if (!taken[i] && mimeContains(codecs[i], QLatin1String("h264"))) {
            ordered.push_back(codecs[i]);
            taken[i] = true;
        }
    }
    for (std::size_t i = 0; i < codecs.size(); ++i) {
        if (!taken[i]) {
            ordered.push_back(codecs[i]);
        }
    }
    return ordered;
}

// Must run before createOffer, because the offer lists the codecs in this order. The try block
// sits inside the loop, so a transceiver that refuses is logged and the next one is still handled.
void ClientSession::_setCodecPreferences() {
    for (const auto& transceiver : _peerConnection->transceivers()) {
        try {
            const auto sender = transceiver->sender();
            const auto track = sender ? sender->track() : nullptr;
            if (!track || track->kind() != "video") {
                continue;
            }
            auto ordered = _preferredCodecOrder(_factory.senderCapabilities("video"));
            // With no known capabilities the transceiver keeps its default order.
            if (!ordered.empty()) {
                transceiver->setCodecPreferences(std::move(ordered));
            }
        } catch (const std::exception& error) {
            _log(QStringLiteral("Failed to set codec preferences: ") + text(error.what()));
        }
    }
}

QCoro::Task<void> ClientSession::createOffer(bool iceRestart) {
    const auto self = shared_from_this();
    // close() sets the member to null while this coroutine is suspended; the copy keeps the
    // connection object alive until the coroutine ends.
    const auto peerConnection = _peerConnection;
    if (!peerConnection) {
        co_return;
    }
    try {
        auto creating = peerConnection->createOffer(_offerConstraints(iceRestart));
        const rtc::SessionDescription offer = co_await creating;
        // Checked after each wait, because close() may have begun in the meantime and the delegate
        // must then hear nothing more.
        if (_closed) {
            co_return;
        }
        auto setting = peerConnection->setLocalDescription(offer);
        co_await setting;
        if (_closed) {
            co_return;
        }
        // Reached only once the local description is set, so the phone's answer cannot arrive
        // before the connection has the offer it belongs to. After a failure the delegate gets no
        // offer, just the log has a line.
        _delegate->onSessionOffer(_deviceId, offer);
    } catch (const std::exception& error) {
        _log(QStringLiteral("Failed to create offer: ") + text(error.what()));
    }
}

// The text is taken by value because the coroutine can outlive the caller's string. A refused
// answer is logged; the caller is not told.
QCoro::Task<void> ClientSession::setRemoteAnswer(QString sdp) {
    const auto self = shared_from_this();
    const auto peerConnection = _peerConnection;
    if (!peerConnection) {
        co_return;
    }
    try {
        auto setting = peerConnection->setRemoteDescription({"answer", sdp.toStdString()});
        co_await setting;
    } catch (const std::exception& error) {
        _log(QStringLiteral("Failed to set remote answer: ") + text(error.what()));
    }
}

QCoro::Task<void> ClientSession::addIceCandidate(QString candidate, std::optional<QString> sdpMid,
                                                 std::optional<int> sdpMLineIndex) {
    const auto self = shared_from_this();
    const auto peerConnection = _peerConnection;
    if (!peerConnection) {
        co_return;
    }
    _log(QStringLiteral("Remote ICE candidate: ") + _parseIceCandidateType(candidate));
    try {
        // A missing mid or line index stays missing. Turning it into an empty string or 0 would be
        // wrong, since 0 names the first media section.
        rtc::IceCandidate remote{candidate.toStdString(),
                                 sdpMid ? std::optional<std::string>(sdpMid->toStdString()) : std::nullopt,
                                 sdpMLineIndex};
        auto adding = peerConnection->addIceCandidate(std::move(remote));
        co_await adding;
    } catch (const std::exception& error) {
        _log(QStringLiteral("Failed to add ICE candidate: ") + text(error.what()));
    }
}

QCoro::Task<void> ClientSession::setVideoPaused(bool paused) {
    const auto self = shared_from_this();
    const auto sender = _videoSender;
    if (!sender) {
        co_return;
    }
    try {
        rtc::RtpParameters parameters = sender->parameters();
        if (parameters.encodings.empty()) {
            co_return;
        }
        // Switching the encoding off stops the video being sent but keeps track, sender and
        // connection, so pausing and resuming need no new offer.
        parameters.encodings.front().active = !paused;
        auto applying = sender->setParameters(std::move(parameters));
        co_await applying;
        _log(paused ? QStringLiteral("Video paused") : QStringLiteral("Video resumed"));
    } catch (const std::exception& error) {
        _log((paused ? QStringLiteral("Failed to pause video: ")
                     : QStringLiteral("Failed to resume video: ")) +
             text(error.what()));
    }
}

// The order matters: _closed is set first so that handlers and suspended operations stop
// reporting, and the channels go before the connection that carries them. A failing step is logged
// and the following ones still run.
QCoro::Task<void> ClientSession::close() {
    const auto self = shared_from_this();
    _log(QStringLiteral("Closing session"));
    _closed = true;
    _detachPeerConnectionHandlers();
    // A drain loop that is asleep now wakes to an empty queue and ends. No second loop can start
    // meanwhile, because _inputChannel is null before the first wait below.
    _sendQueue.clear();
    _draining = false;
    // The member is emptied before the wait, so sends made during closing find no channel and a
    // second close() skips this step. The other channels and the connection are taken the same
    // way.
    if (auto input = std::exchange(_inputChannel, nullptr)) {
        auto closing = _closeChannel(std::move(input));
        co_await closing;
    }
    if (auto chunked = std::exchange(_chunkedChannel, nullptr)) {
        chunked->dispose();
    }
    if (auto terminal = std::exchange(_terminalChannel, nullptr)) {
        auto closing = _closeChannel(std::move(terminal));
        co_await closing;
    }
    _videoSender.reset();
    if (auto peerConnection = std::exchange(_peerConnection, nullptr)) {
        try {
            auto closing = peerConnection->close();
            co_await closing;
        } catch (const std::exception& error) {
            _log(QStringLiteral("Failed to close the peer connection: ") + text(error.what()));
        }
    }
    // Set by hand, because the handler that normally records the state was detached above.
    _connectionState = rtc::PeerConnectionState::Closed;
}

QCoro::Task<void> ClientSession::_closeChannel(std::shared_ptr<rtc::DataChannel> channel) {
    // Handlers come off before closing, so the closing itself raises no callbacks into the
    // session.
    channel->setOnStateChange({});
    channel->setOnMessage({});
    try {
        auto closing = channel->close();
        co_await closing;
    } catch (const std::exception& error) {
        _log(QStringLiteral("Failed to close channel ") + text(channel->label()) + QStringLiteral(": ") +
             text(error.what()));
    }
}

// Handlers of the connection and the channels. None reaches the delegate once
// close() has begun.

void ClientSession::_onIceCandidate(const rtc::IceCandidate& candidate) {
    if (_closed) {
        return;
    }
    _log(QStringLiteral("ICE candidate: ") + _parseIceCandidateType(text(candidate.candidate)));
    _delegate->onSessionIceCandidate(_deviceId, candidate);
}

void ClientSession::_onConnectionState(rtc::PeerConnectionState state) {
    if (_closed) {
        return;
    }
    _log(QStringLiteral("Connection state: ") + stateName(state));
    if (const auto reason = _peerConnection ? _peerConnection->failureReason() : std::nullopt) {
        _log(QStringLiteral("Connection refused: ") + text(*reason));
    }
    // Stored before the delegate is called, so that a delegate reading connectionState() inside
    // the call sees the new state. The generation goes along to tell this session from another one
    // of the same phone.
    _connectionState = state;
    _delegate->onSessionStateChanged(_deviceId, _generation, state);
}

void ClientSession::_onInputState(rtc::DataChannelState state) {
    if (!_closed && state == rtc::DataChannelState::Open) {
        _delegate->onSessionDataChannelOpen(_deviceId);
    }
}

void ClientSession::_onInputMessage(const rtc::DataChannelMessage& message) {
    // Binary messages on "input" are ignored without a log line.
    if (!_closed && !message.isBinary) {
        _delegate->onSessionDataChannelMessage(_deviceId, message.text);
    }
}

void ClientSession::_onChunkedState(rtc::DataChannelState state) {
    if (!_closed && state == rtc::DataChannelState::Open) {
        _delegate->onSessionChunkedChannelOpen(_deviceId);
    }
}

void ClientSession::_onChunkedMessage(const std::string& message) {
    if (!_closed) {
        _delegate->onSessionChunkedChannelMessage(_deviceId, _generation, message);
    }
}

void ClientSession::_onTerminalState(rtc::DataChannelState state) {
    if (!_closed && state == rtc::DataChannelState::Open) {
        _delegate->onSessionTerminalChannelOpen(_deviceId);
    }
}

void ClientSession::handleTerminalDataChannelMessage(const rtc::DataChannelMessage& message) {
    if (_closed) {
        return;
    }
    if (message.isBinary) {
        _delegate->onSessionTerminalChannelMessage(_deviceId, message.binary);
    } else {
        // Text on "terminal" takes the same delegate call as text on "input", so the delegate
        // cannot tell from the call which channel it came through.
        _delegate->onSessionDataChannelMessage(_deviceId, message.text);
    }
}

// Send paths.

bool ClientSession::isDataChannelOpen() const {
    return _inputChannel && _inputChannel->state() == rtc::DataChannelState::Open;
}

void ClientSession::sendDataChannelMessage(const std::string& message) {
    if (!isDataChannelOpen()) {
        return;
    }
    // The queue must be empty as well, or a new message would overtake waiting ones. With 300,000
    // bytes buffered a message is queued; once the buffer has fallen to 100,000 the next is queued
    // too, because the loop resumes only below 65,536 and the first is still waiting.
    if (_inputChannel->bufferedAmount() < kDirectSendLimit && _sendQueue.empty()) {
        try {
            _inputChannel->send(message);
        } catch (const rtc::RtcError&) {
            // The channel stopped taking messages: lost like one sent on a closed channel.
        }
        return;
    }
    const auto pushed = _sendQueue.push(message);
    if (pushed == MessageSendQueue::Push::droppedFirst) {
        _log(QStringLiteral("Input channel send queue full (%1 bytes): dropping messages").arg(_sendQueue.bytes()));
    }
    // One loop at a time: a running one picks up the new message in a later round.
    if (pushed == MessageSendQueue::Push::queued && !_draining) {
        _startDrainQueue();
    }
}

void ClientSession::_startDrainQueue() {
    // Set before the coroutine is created, because its first round runs at once and may already
    // finish and reset the flag. Setting it afterwards would leave it true with no loop running,
    // and later messages would stay queued.
    _draining = true;
    spawn(_drainQueue(weak_from_this()));
}

// Static and given a weak pointer, so that a sleeping loop does not keep a dropped session alive.
// The inner block releases the locked pointer before the wait.
QCoro::Task<void> ClientSession::_drainQueue(std::weak_ptr<ClientSession> session) {
    for (;;) {
        {
            const auto self = session.lock();
            if (!self || !self->_drainStep()) {
                co_return;
            }
        }
        auto waiting = QCoro::sleepFor(kDrainPollInterval);
        co_await waiting;
    }
}

// One round of the drain loop; true when messages are still queued and the
// loop waits for the next round.
bool ClientSession::_drainStep() {
    if (_sendQueue.empty()) {
        _draining = false;
        return false;
    }
    if (!isDataChannelOpen()) {
        // Waiting messages are discarded when the channel is no longer open, as a message sent at
        // that moment would be.
        _sendQueue.clear();
        _draining = false;
        return false;
    }
    // Two levels keep the loop from sending in tiny portions: at 70,000 bytes buffered it waits
    // another 16 ms, at 60,000 it sends until the buffer reaches 262,144 or the queue is empty.
    // The level is checked before each send, so the last message can go past it.
    if (_inputChannel->bufferedAmount() < kDrainResumeLevel) {
        while (!_sendQueue.empty() && _inputChannel->bufferedAmount() < kDirectSendLimit) {
            // Taken off the queue before sending, so a message the channel refuses is not tried
            // again and the loop moves on.
            const std::string next = _sendQueue.pop();
            try {
                _inputChannel->send(next);
            } catch (const rtc::RtcError&) {
                // Lost like a message sent on a closed channel; the next round sees the state.
            }
        }
    }
    // Ends the loop without another wait and clears the flag, so that the next queued message
    // starts a new one.
    if (_sendQueue.empty()) {
        _draining = false;
        return false;
    }
    return true;
}

void ClientSession::sendChunkedMessage(const std::string& message) {
    if (_chunkedChannel && _chunkedChannel->isOpen()) {
        _chunkedChannel->send(message);
    }
}

void ClientSession::sendTerminalBytes(std::span<const std::uint8_t> bytes) {
    const auto log = [](const QString& message) { hlog(message, kTerminalSource); };
    const auto channel = _terminalChannel;
    if (!channel || channel->state() != rtc::DataChannelState::Open) {
        log(QStringLiteral("Terminal: dropped ") + QString::number(bytes.size()) +
            QStringLiteral(" byte(s) (channel not open)"));
        return;
    }
    // front() on an empty span is undefined, so this check has to come before the split. A span
    // holding just the sid byte passes and is split with an empty payload.
    if (bytes.empty()) {
        return;
    }
    const auto frames = protocol::splitTerminalFrames(bytes.front(), bytes.subspan(1));
    // Each frame has its own try block: one that fails is logged with its size, and the frames
    // after it are still attempted.
    for (const auto& frame : frames) {
        try {
            channel->sendBinary(frame);
        } catch (const std::exception& error) {
            log(QStringLiteral("Terminal: send error for ") + QString::number(frame.size()) +
                QStringLiteral(" byte(s): ") + text(error.what()));
        }
    }
    // This only reports a growing backlog; terminal output is neither queued nor held back here.
    // The logged total includes the sid byte.
    if (const std::uint64_t buffered = channel->bufferedAmount(); buffered >= kTerminalBufferWarning) {
        log(QStringLiteral("Terminal: bufferedAmount=") + QString::number(buffered) + QStringLiteral("B (") +
            QString::number(frames.size()) + QStringLiteral(" frame(s), total ") +
            QString::number(bytes.size()) + QStringLiteral("B)"));
    }
}

} // namespace zib
