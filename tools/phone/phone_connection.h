#pragma once

#include "async/serial_chain.h"
#include "protocol/message_reassembler.h"
#include "rtc/webrtc.h"
#include "tools/phone/phone_signaling.h"

#include <QCoro/QCoroTask>
#include <QTimer>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zibphone {

// One phone's connection to its paired host: asks for it with "connect",
// answers the host's offer (and every later renegotiation offer) on one peer
// connection, relays candidates both ways, and keeps the three channels the
// host opens. "data" carries whole JSON texts in chunk envelopes both ways;
// "input" and "terminal" carry plain messages. Owns the signaling connection
// it is given. Used by zib-phone's commands and by end-to-end tests. Main
// thread only; every handler runs there.
class PhoneConnection {
public:
    static constexpr const char* kInput = "input";
    static constexpr const char* kData = "data";
    static constexpr const char* kTerminal = "terminal";
    static constexpr std::chrono::milliseconds kStaleChunkCleanup{10'000};

    // A message on one channel: a complete, reassembled JSON text on "data";
    // the text or bytes as they came on "input" and "terminal".
    using MessageHandler = std::function<void(const std::string& label, const zib::rtc::DataChannelMessage&)>;

    explicit PhoneConnection(std::unique_ptr<PhoneSignaling> signaling);
    ~PhoneConnection();
    PhoneConnection(const PhoneConnection&) = delete;
    PhoneConnection& operator=(const PhoneConnection&) = delete;

    // The connection to the host paired in state, its signaling opened and
    // registered; null (after saying why on stderr) when there is none or the
    // server cannot be reached within timeout.
    static QCoro::Task<std::shared_ptr<PhoneConnection>> open(PhoneState& state, QString serverUrl,
                                                              std::chrono::milliseconds timeout);

    // Sends "connect" with data (e.g. a push token) to the host. Called again,
    // it leaves the current peer connection for the one the host offers next.
    void connect(const nlohmann::json& data = nlohmann::json::object());
    // Says "disconnect", then closes the peer connection and the signaling
    // connection at once. Nothing is delivered afterwards, and connect()
    // throws std::logic_error.
    QCoro::Task<> disconnect();

    bool isOpen(const std::string& label) const { return _open.contains(label); }
    bool allChannelsOpen() const;
    // The host's channels that are not open, in label order.
    std::vector<std::string> missingChannels() const;
    zib::rtc::PeerConnectionState connectionState() const { return _state; }
    std::uint64_t decodedVideoFrames() const { return videoReceiveStats().decodedFrames; }
    zib::rtc::VideoReceiveStats videoReceiveStats() const;
    // The latest decoded picture of the host's screen; empty before the first.
    zib::rtc::DecodedPicture latestVideoPicture() const;
    // What the host said in "connect_ack" about its desktop: false for a host
    // that offers terminals only; none before the acknowledgement or when the
    // host does not say.
    std::optional<bool> hostSharesDesktop() const { return _hostSharesDesktop; }
    const PairedHost& host() const { return _signaling->host(); }

    // Each send returns false, sending nothing, while its channel is not open
    // or refuses the message. sendText takes "input" or "terminal"; any other
    // label throws std::invalid_argument.
    bool sendText(const std::string& label, const std::string& text);
    // text in chunk envelopes on "data"; false also when it would need more
    // chunks than a message may have.
    bool sendChunked(const std::string& text);
    // A binary message on "terminal".
    bool sendBytes(const zib::rtc::Bytes& bytes);

    void setOnMessage(MessageHandler handler) { _onMessage = std::move(handler); }
    // "connect_ack" from the host, with its host name.
    void setOnConnectAck(std::function<void(const std::string& hostname)> handler) {
        _onConnectAck = std::move(handler);
    }
    void setOnConnectionState(std::function<void(zib::rtc::PeerConnectionState)> handler) {
        _onConnectionState = std::move(handler);
    }
    void setOnChannelOpen(std::function<void(const std::string& label)> handler) {
        _onChannelOpen = std::move(handler);
    }
    // A remote track arrived: "video" or "audio".
    void setOnTrack(std::function<void(const std::string& kind)> handler) { _onTrack = std::move(handler); }
    // Something went wrong on the phone's side: an offer it could not answer,
    // a chunk it could not take.
    void setOnError(std::function<void(const std::string& what)> handler) { _onError = std::move(handler); }

private:
    void handleSignaling(const std::string& type, const nlohmann::json& data);
    void addCandidate(const nlohmann::json& data);
    // Checks alive before touching this object, at the start and after each wait.
    QCoro::Task<> answer(std::weak_ptr<bool> alive, std::string sdp, nlohmann::json iceServers);
    void createPeer(const nlohmann::json& iceServers);
    void adopt(const std::shared_ptr<zib::rtc::DataChannel>& channel);
    void receive(const std::string& label, const zib::rtc::DataChannelMessage& message);
    void report(const std::string& what) const;
    std::shared_ptr<zib::rtc::DataChannel> openChannel(const std::string& label) const;
    // Runs send on the channel if it is open; false when it is not or the
    // send throws (reported).
    template <typename Send>
    bool sendOn(const std::string& label, const Send& send);
    void detachPeer();
    void closeRetiring();

    std::unique_ptr<PhoneSignaling> _signaling;
    std::shared_ptr<zib::rtc::PeerConnection> _peer;
    // Peers left by a repeated connect, closed once the next offer comes.
    std::vector<std::shared_ptr<zib::rtc::PeerConnection>> _retiring;
    zib::rtc::PeerConnectionState _state = zib::rtc::PeerConnectionState::New;
    // Offers are answered one at a time, in the order they came.
    zib::SerialChain _answers;
    bool _remoteDescriptionSet = false;
    bool _disconnected = false;
    std::optional<bool> _hostSharesDesktop;
    std::vector<zib::rtc::IceCandidate> _pendingCandidates;
    std::map<std::string, std::shared_ptr<zib::rtc::DataChannel>> _channels;
    std::set<std::string> _open;
    zib::protocol::MessageReassembler _reassembler;
    QTimer _cleanupTimer;
    std::vector<zib::Future<void>> _steps;
    // Expires with this object; work that waited checks it before going on.
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);

    MessageHandler _onMessage;
    std::function<void(const std::string&)> _onConnectAck;
    std::function<void(zib::rtc::PeerConnectionState)> _onConnectionState;
    std::function<void(const std::string&)> _onChannelOpen;
    std::function<void(const std::string&)> _onTrack;
    std::function<void(const std::string&)> _onError;
};

} // namespace zibphone
