#pragma once

#include "rtc/peer_connection.h"

// Creates GstPeerConnections (webrtcbin) and reports what the GStreamer layer
// can send. The process-wide instance is defaultPeerConnectionFactory().
namespace zib::rtc::gst {

class GstPeerConnectionFactory : public PeerConnectionFactory {
public:
    std::shared_ptr<PeerConnection> createPeerConnection(nlohmann::json configuration) override;
    std::vector<RtpCodecCapability> senderCapabilities(const std::string& kind) const override;
};

} // namespace zib::rtc::gst
