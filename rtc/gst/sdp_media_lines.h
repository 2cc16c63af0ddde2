#pragma once

#include <gst/sdp/sdp.h>
#include <memory>
#include <optional>
#include <string>

// Reading the m-lines of a session description: which mid an m-line carries,
// which m-line a mid names, and the codec an answer chose for a mid. Used by
// GstPeerConnection for candidates and to build its senders' encoder branches.
namespace zib::rtc::gst {

struct SdpMessageFree {
    void operator()(GstSDPMessage* message) const { gst_sdp_message_free(message); }
};
using SdpMessagePtr = std::unique_ptr<GstSDPMessage, SdpMessageFree>;

// Throws RtcError when text is not a session description.
SdpMessagePtr parseSdp(const std::string& text);

std::optional<std::string> midOfMLine(const GstSDPMessage& sdp, unsigned index);
std::optional<unsigned> mLineOfMid(const GstSDPMessage& sdp, const std::string& mid);

// The first payload type of the m-line with this mid and its rtpmap entry.
struct NegotiatedCodec {
    int payloadType = 0;
    std::string encodingName; // as written, e.g. "VP9"
    int clockRate = 0;
};
std::optional<NegotiatedCodec> firstCodecOfMid(const GstSDPMessage& sdp, const std::string& mid);

} // namespace zib::rtc::gst
