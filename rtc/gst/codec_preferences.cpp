/*
 * Numbers the codecs that can be sent and translates them into RTP caps for webrtcbin. The
 * numbering is recomputed from the capability lists on each call, so it stays stable as long as
 * those lists keep their size and order. The caps builder trusts the numbers it is given, which
 * lets a caller reorder or filter the list first.
 */
#include "rtc/gst/codec_preferences.h"

#include "rtc/gst/gst_media.h"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace zib::rtc::gst {
namespace {

constexpr int kFirstDynamicPayloadType = 96;

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string upperCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

} // namespace

std::vector<PayloadCodec> sendablePayloadCodecs(const std::string& kind) {
    int payloadType = kFirstDynamicPayloadType;
    if (kind == "audio") {
        // Audio starts after the last video number: with 3 video capabilities, video takes 96 to
        // 98 and audio begins at 99. This keeps the two kinds from sharing a number within one
        // connection.
        payloadType += static_cast<int>(sendCapabilities("video").size());
    }
    std::vector<PayloadCodec> codecs;
    for (auto& codec : sendCapabilities(kind)) {
        codecs.push_back({payloadType++, std::move(codec)});
    }
    return codecs;
}

bool sameCodec(const RtpCodecCapability& a, const RtpCodecCapability& b) {
    // Format parameters are compared as exact text, so the same parameters in another order count
    // as a different codec.
    return lowerCase(a.mimeType) == lowerCase(b.mimeType) && a.clockRate == b.clockRate &&
           a.channels == b.channels && a.sdpFmtpLine == b.sdpFmtpLine;
}

std::string encodingNameOf(const std::string& mimeType) {
    auto slash = mimeType.find('/');
    // A type without a slash is taken whole, so "opus" gives "OPUS".
    return upperCase(slash == std::string::npos ? mimeType : mimeType.substr(slash + 1));
}

GstCaps* codecPreferenceCaps(const std::string& kind, const std::vector<PayloadCodec>& codecs, guint ssrc) {
    GstCaps* caps = gst_caps_new_empty();
    for (const auto& [payloadType, codec] : codecs) {
        GstStructure* s = gst_structure_new(
            "application/x-rtp", "media", G_TYPE_STRING, kind.c_str(), "encoding-name", G_TYPE_STRING,
            encodingNameOf(codec.mimeType).c_str(), "clock-rate", G_TYPE_INT, codec.clockRate, "payload",
            G_TYPE_INT, payloadType, "ssrc", G_TYPE_UINT, ssrc, nullptr);
        // The channel count goes in as text, 2 as "2"; codecs without one get no such field.
        if (codec.channels) {
            gst_structure_set(s, "encoding-params", G_TYPE_STRING, std::to_string(*codec.channels).c_str(),
                              nullptr);
        }
        // "a=b;c=d" becomes one string field per parameter, as webrtcbin
        // writes them back into the a=fmtp line.
        std::istringstream parameters(codec.sdpFmtpLine);
        std::string parameter;
        // "minptime=10;useinbandfec=1" yields minptime "10" and useinbandfec "1". A piece with no
        // equals sign, or with nothing before it, has no usable field name and is skipped.
        while (std::getline(parameters, parameter, ';')) {
            auto equals = parameter.find('=');
            if (equals == std::string::npos || equals == 0) {
                continue;
            }
            gst_structure_set(s, parameter.substr(0, equals).c_str(), G_TYPE_STRING,
                              parameter.substr(equals + 1).c_str(), nullptr);
        }
        if (kind == "video") {
            // Lets the receiver ask for a key frame after a loss.
            gst_structure_set(s, "rtcp-fb-nack-pli", G_TYPE_BOOLEAN, TRUE, nullptr);
        }
        // The caps take ownership of the structure, so it is not freed here.
        gst_caps_append_structure(caps, s);
    }
    return caps;
}

} // namespace zib::rtc::gst
