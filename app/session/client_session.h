#pragma once

#include "app/session/chunked_data_channel.h"
#include "app/session/client_session_delegate.h"
#include "app/session/message_send_queue.h"
#include "rtc/peer_connection.h"
#include "rtc/webrtc.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zib {

// The host's side of one phone's WebRTC connection: the peer connection with
// the host's ICE servers, the data channels "input", "data" (chunked) and
// "terminal", the screen's video (and audio) sender limited and tuned for the
// phone, offers, the phone's answer and ICE candidates, pausing video, and the
// three send paths. Created by the session manager for one connect request and
// closed by it; reports everything to its delegate. Main thread only.
//
// Create it with std::make_shared: handlers and running operations hold it
// through shared_from_this.
class ClientSession : public std::enable_shared_from_this<ClientSession> {
public:
    static inline const QString kStunServerUrl = QStringLiteral("stun:stun.l.google.com:19302");
    static constexpr int kMaxVideoBitrate = 8'000'000; // bit/s

    // "input" send thresholds, in bytes of the channel's buffered amount.
    static constexpr std::uint64_t kDirectSendLimit = 262'144;
    static constexpr std::uint64_t kDrainResumeLevel = 65'536;
    static constexpr std::chrono::milliseconds kDrainPollInterval{16};
    static constexpr std::uint64_t kTerminalBufferWarning = 32'768;

    ClientSession(ClientSessionDelegate& delegate, QString deviceId, quint64 generation,
                  rtc::PeerConnectionFactory& factory = rtc::defaultPeerConnectionFactory());
    ~ClientSession();
    ClientSession(const ClientSession&) = delete;
    ClientSession& operator=(const ClientSession&) = delete;

    // The host's ICE servers as the environment gives them now: the public
    // STUN server, then TURN_SERVER_URL with its username and credential when
    // set. The manager sends the same list with every offer.
    static nlohmann::json iceServers();

    const QString& deviceId() const { return _deviceId; }
    quint64 generation() const { return _generation; }
    rtc::PeerConnectionState connectionState() const { return _connectionState; }

    // Builds the connection, its channels and its senders; false (after a log
    // line) when that fails. audioTrack may be null.
    QCoro::Task<bool> initialize(std::shared_ptr<rtc::MediaStreamTrack> videoTrack,
                                 std::shared_ptr<rtc::MediaStream> stream,
                                 std::shared_ptr<rtc::MediaStreamTrack> audioTrack);
    // Creates an offer, sets it locally and hands it to the delegate.
    QCoro::Task<void> createOffer(bool iceRestart = false);
    QCoro::Task<void> setRemoteAnswer(QString sdp);
    QCoro::Task<void> addIceCandidate(QString candidate, std::optional<QString> sdpMid,
                                      std::optional<int> sdpMLineIndex);
    QCoro::Task<void> setVideoPaused(bool paused);
    // Closes channels and connection in a fixed order; the delegate hears
    // nothing more from this session once it has begun.
    QCoro::Task<void> close();

    // Whether the "input" channel exists and is open.
    bool isDataChannelOpen() const;
    // On "input": at once while the channel has room and nothing waits,
    // otherwise behind the queued messages; dropped when the channel is not
    // open or the queue is full (logged once per burst of drops).
    void sendDataChannelMessage(const std::string& text);
    // On "data", chunked; dropped when the channel is not open. Throws
    // rtc::RtcError when the channel refuses an envelope.
    void sendChunkedMessage(const std::string& text);
    // On "terminal": bytes are the sid byte followed by the output, sent as
    // frames of the terminal frame format.
    void sendTerminalBytes(std::span<const std::uint8_t> bytes);

    // A message arriving on "terminal": binary frames and text messages.
    void handleTerminalDataChannelMessage(const rtc::DataChannelMessage& message);

private:
    static QString _parseIceCandidateType(const QString& candidate);
    static nlohmann::json _configuration();
    static nlohmann::json _offerConstraints(bool iceRestart);
    static std::vector<rtc::RtpCodecCapability>
    _preferredCodecOrder(std::vector<rtc::RtpCodecCapability> codecs);
    static QCoro::Task<void> _drainQueue(std::weak_ptr<ClientSession> session);

    void _log(const QString& message) const;
    void _installPeerConnectionHandlers();
    void _detachPeerConnectionHandlers();
    void _createDataChannels();
    QCoro::Task<void> _limitVideoEncoding();
    void _setCodecPreferences();
    void _startDrainQueue();
    bool _drainStep();
    QCoro::Task<void> _closeChannel(std::shared_ptr<rtc::DataChannel> channel);

    // Handlers of the connection and the channels.
    void _onIceCandidate(const rtc::IceCandidate& candidate);
    void _onConnectionState(rtc::PeerConnectionState state);
    void _onInputState(rtc::DataChannelState state);
    void _onInputMessage(const rtc::DataChannelMessage& message);
    void _onTerminalState(rtc::DataChannelState state);
    void _onChunkedState(rtc::DataChannelState state);
    void _onChunkedMessage(const std::string& text);

    ClientSessionDelegate* _delegate;
    QString _deviceId;
    quint64 _generation;
    rtc::PeerConnectionFactory& _factory;

    std::shared_ptr<rtc::PeerConnection> _peerConnection;
    std::shared_ptr<rtc::DataChannel> _inputChannel;
    std::unique_ptr<ChunkedDataChannel> _chunkedChannel;
    std::shared_ptr<rtc::DataChannel> _terminalChannel;
    std::shared_ptr<rtc::RtpSender> _videoSender;
    rtc::PeerConnectionState _connectionState = rtc::PeerConnectionState::New;
    MessageSendQueue _sendQueue;
    bool _draining = false;
    bool _closed = false; // close() has begun: the delegate hears nothing more
};

} // namespace zib
