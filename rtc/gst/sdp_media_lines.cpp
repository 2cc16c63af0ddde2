#include "rtc/gst/sdp_media_lines.h"

#include "rtc/rtc_types.h"

#include <cstdlib>
#include <string_view>

namespace zib::rtc::gst {

SdpMessagePtr parseSdp(const std::string& text) {
    GstSDPMessage* message = nullptr;
    if (gst_sdp_message_new_from_text(text.c_str(), &message) != GST_SDP_OK || message == nullptr) {
        throw RtcError("cannot parse the session description");
    }
    SdpMessagePtr owned(message);
    // The parser skips what it does not understand; a description has at
    // least its version line.
    const gchar* version = gst_sdp_message_get_version(message);
    if (version == nullptr || std::string_view(version) != "0") {
        throw RtcError("not a session description (no v=0 line)");
    }
    return owned;
}

std::optional<std::string> midOfMLine(const GstSDPMessage& sdp, unsigned index) {
    if (index >= gst_sdp_message_medias_len(&sdp)) {
        return std::nullopt;
    }
    const GstSDPMedia* media = gst_sdp_message_get_media(&sdp, index);
    const gchar* mid = gst_sdp_media_get_attribute_val(media, "mid");
    if (mid == nullptr) {
        return std::nullopt;
    }
    return std::string(mid);
}

std::optional<unsigned> mLineOfMid(const GstSDPMessage& sdp, const std::string& mid) {
    for (unsigned i = 0; i < gst_sdp_message_medias_len(&sdp); ++i) {
        if (midOfMLine(sdp, i) == mid) {
            return i;
        }
    }
    return std::nullopt;
}

std::optional<NegotiatedCodec> firstCodecOfMid(const GstSDPMessage& sdp, const std::string& mid) {
    auto index = mLineOfMid(sdp, mid);
    if (!index) {
        return std::nullopt;
    }
    const GstSDPMedia* media = gst_sdp_message_get_media(&sdp, *index);
    if (gst_sdp_media_formats_len(media) == 0 || gst_sdp_media_get_port(media) == 0) {
        return std::nullopt; // rejected m-line
    }
    NegotiatedCodec codec;
    codec.payloadType = std::atoi(gst_sdp_media_get_format(media, 0));
    const std::string prefix = std::to_string(codec.payloadType) + " ";
    for (guint i = 0;; ++i) {
        const gchar* rtpmap = gst_sdp_media_get_attribute_val_n(media, "rtpmap", i);
        if (rtpmap == nullptr) {
            break;
        }
        std::string_view entry(rtpmap);
        if (entry.substr(0, prefix.size()) != prefix) {
            continue;
        }
        // "<pt> <name>/<clock rate>[/<channels>]"
        auto spec = entry.substr(prefix.size());
        auto slash = spec.find('/');
        codec.encodingName = std::string(spec.substr(0, slash));
        if (slash != std::string_view::npos) {
            codec.clockRate = std::atoi(std::string(spec.substr(slash + 1)).c_str());
        }
        return codec;
    }
    return std::nullopt;
}

} // namespace zib::rtc::gst
