#pragma once

#include "rtc/gst/codec_preferences.h"
#include "rtc/gst/gst_rtp_sender.h"
#include "rtc/gst/sdp_media_lines.h"
#include "rtc/peer_connection.h"

#include <gst/webrtc/webrtc.h>
#include <memory>
#include <optional>
#include <vector>

// One sending transceiver of a GstPeerConnection: webrtcbin's transceiver
// (sendonly) with the codecs it offers, and its sender. Created by
// GstPeerConnection::addTrack; used on the main thread.
namespace zib::rtc::gst {

class GstRtpTransceiver : public RtpTransceiver {
public:
    // Offers every codec the layer can send for kind, in its preferred order.
    GstRtpTransceiver(GstWebRTCRTPTransceiver* transceiver, std::string kind,
                      std::shared_ptr<GstRtpSender> sender);
    ~GstRtpTransceiver() override;
    GstRtpTransceiver(const GstRtpTransceiver&) = delete;
    GstRtpTransceiver& operator=(const GstRtpTransceiver&) = delete;

    std::optional<std::string> mid() const override;
    std::shared_ptr<RtpSender> sender() const override { return _sender; }
    // An empty list goes back to the default order.
    void setCodecPreferences(std::vector<RtpCodecCapability> codecs) override;

    const std::shared_ptr<GstRtpSender>& gstSender() const { return _sender; }
    guint ssrc() const { return _ssrc; }
    // The offered codec an answer chose: by payload type, else by name and
    // clock rate.
    std::optional<PayloadCodec> offeredCodec(const NegotiatedCodec& chosen) const;

private:
    void applyPreferences(std::vector<PayloadCodec> codecs);

    GstWebRTCRTPTransceiver* _transceiver;
    std::string _kind;
    std::shared_ptr<GstRtpSender> _sender;
    std::vector<PayloadCodec> _preferences;
    guint _ssrc;
};

} // namespace zib::rtc::gst
