#pragma once

#include "rtc/rtc_types.h"

#include <gst/gst.h>
#include <optional>
#include <string>
#include <vector>

// The codecs a transceiver offers, each with the payload type it carries on
// the wire, and their form as webrtcbin's "codec-preferences" caps. A codec
// keeps one payload type for the connection's lifetime: 96 up, video
// capabilities first, then audio, so that reordering the preferences never
// renumbers a codec. Used by GstRtpTransceiver.
namespace zib::rtc::gst {

struct PayloadCodec {
    int payloadType = 0;
    RtpCodecCapability codec;
};

// Every codec the layer can send for kind, in its preferred order.
std::vector<PayloadCodec> sendablePayloadCodecs(const std::string& kind);

// The same codec: MIME type (case-insensitive), clock rate, channels and
// format parameters.
bool sameCodec(const RtpCodecCapability& a, const RtpCodecCapability& b);

// "video/VP9" -> "VP9"
std::string encodingNameOf(const std::string& mimeType);

// Caps listing codecs in order (caller owns the result). ssrc is the one
// stream the transceiver sends: announced in the offer so that the receiver
// can tell which m-line the packets belong to.
GstCaps* codecPreferenceCaps(const std::string& kind, const std::vector<PayloadCodec>& codecs, guint ssrc);

} // namespace zib::rtc::gst
