#pragma once

#include "rtc/data_channel.h"
#include "rtc/media_stream.h"
#include "rtc/rtc_types.h"

namespace zib::rtc {

class RtpSender {
public:
    virtual ~RtpSender() = default;
    virtual std::shared_ptr<MediaStreamTrack> track() const = 0;
    // One encoding per sender; a sender that has not been negotiated yet still
    // reports it.
    virtual RtpParameters parameters() const = 0;
    // Applies active / maxBitrate / scaleResolutionDownBy to this sender's own
    // encoder branch. Throws RtcError for a parameter set it cannot apply.
    virtual Future<void> setParameters(RtpParameters parameters) = 0;
};

class RtpTransceiver {
public:
    virtual ~RtpTransceiver() = default;
    virtual std::optional<std::string> mid() const = 0;
    virtual std::shared_ptr<RtpSender> sender() const = 0;
    // Decides which codecs the next offer lists for this transceiver, in this
    // order. Throws RtcError for a codec the layer cannot send.
    virtual void setCodecPreferences(std::vector<RtpCodecCapability> codecs) = 0;
};

// A peer connection. The host is the offerer; the command-line phone answers
// with the same class.
class PeerConnection {
public:
    virtual ~PeerConnection() = default;

    virtual PeerConnectionState connectionState() const = 0;

    // label with its settings; throws RtcError.
    virtual std::shared_ptr<DataChannel> createDataChannel(const std::string& label, DataChannelInit init) = 0;
    // Adds a local track (video or audio) to the connection; throws RtcError.
    virtual std::shared_ptr<RtpSender> addTrack(std::shared_ptr<MediaStreamTrack> track,
                                                std::shared_ptr<MediaStream> stream) = 0;
    virtual std::vector<std::shared_ptr<RtpTransceiver>> transceivers() const = 0;

    // constraints: {"mandatory": {"OfferToReceiveAudio": b, "OfferToReceiveVideo": b[, "IceRestart": true]}}
    virtual Future<SessionDescription> createOffer(nlohmann::json constraints) = 0;
    virtual Future<SessionDescription> createAnswer() = 0;
    virtual Future<void> setLocalDescription(SessionDescription description) = 0;
    virtual Future<void> setRemoteDescription(SessionDescription description) = 0;
    virtual Future<void> addIceCandidate(IceCandidate candidate) = 0;
    virtual Future<void> close() = 0;

    // The received video so far (the answering side's view of the picture).
    virtual VideoReceiveStats videoReceiveStats() const = 0;
    std::uint64_t decodedVideoFrames() const { return videoReceiveStats().decodedFrames; }
    // The latest decoded picture of the received video, converted to RGB.
    virtual DecodedPicture latestVideoPicture() const = 0;

    // Why the connection failed when the layer itself ended it (the peer could
    // not prove the certificate its description names), for the log.
    virtual std::optional<std::string> failureReason() const { return std::nullopt; }

    // Handlers run on the main thread; an empty function detaches.
    virtual void setOnIceCandidate(std::function<void(const IceCandidate&)> handler) = 0;
    virtual void setOnIceConnectionState(std::function<void(IceConnectionState)> handler) = 0;
    virtual void setOnIceGatheringState(std::function<void(IceGatheringState)> handler) = 0;
    virtual void setOnConnectionState(std::function<void(PeerConnectionState)> handler) = 0;
    // A channel the remote side created (the answering side's channels).
    virtual void setOnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> handler) = 0;
    // A remote track arrived: its kind ("video" or "audio").
    virtual void setOnTrack(std::function<void(const std::string& kind)> handler) = 0;
};

// Creates peer connections and reports what the layer can send.
class PeerConnectionFactory {
public:
    virtual ~PeerConnectionFactory() = default;
    // configuration: {"iceServers": [{"urls": ..., "username"?, "credential"?}], "sdpSemantics": "unified-plan"}
    virtual std::shared_ptr<PeerConnection> createPeerConnection(nlohmann::json configuration) = 0;
    // kind "video" or "audio".
    virtual std::vector<RtpCodecCapability> senderCapabilities(const std::string& kind) const = 0;
};

} // namespace zib::rtc
