/*
 * Keeps the codecs offered on webrtcbin's transceiver in step with a list of its own, and uses
 * that list to work out which codec an answer picked. Both the default order and a caller's choice
 * go through applyPreferences, so the caps and the list change together. The ssrc is drawn once
 * and goes into each set of caps, so it survives a change of preferences.
 */
#include "rtc/gst/gst_rtp_transceiver.h"

#include <algorithm>
#include <strings.h>

namespace zib::rtc::gst {

GstRtpTransceiver::GstRtpTransceiver(GstWebRTCRTPTransceiver* transceiver, std::string kind,
                                     std::shared_ptr<GstRtpSender> sender)
    : _transceiver(GST_WEBRTC_RTP_TRANSCEIVER(gst_object_ref(transceiver)))
    , _kind(std::move(kind))
    , _sender(std::move(sender))
    , _ssrc(g_random_int()) {
    g_object_set(_transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
    applyPreferences(sendablePayloadCodecs(_kind));
}

GstRtpTransceiver::~GstRtpTransceiver() {
    gst_object_unref(_transceiver);
}

// Empty as long as webrtcbin has given the transceiver no mid. The string read from the property
// is a copy that must be freed here.
std::optional<std::string> GstRtpTransceiver::mid() const {
    gchar* mid = nullptr;
    g_object_get(_transceiver, "mid", &mid, nullptr);
    if (mid == nullptr) {
        return std::nullopt;
    }
    std::string result(mid);
    g_free(mid);
    return result;
}

// The caller's order becomes the order of preference. One codec that cannot be sent throws before
// anything is applied, so the earlier preferences stay whole.
void GstRtpTransceiver::setCodecPreferences(std::vector<RtpCodecCapability> codecs) {
    const auto sendable = sendablePayloadCodecs(_kind);
    if (codecs.empty()) {
        applyPreferences(sendable);
        return;
    }
    std::vector<PayloadCodec> preferences;
    for (const auto& codec : codecs) {
        auto match = std::find_if(sendable.begin(), sendable.end(),
                                  [&](const PayloadCodec& entry) { return sameCodec(entry.codec, codec); });
        if (match == sendable.end()) {
            throw RtcError("cannot send codec " + codec.mimeType);
        }
        // Takes the layer's own entry rather than the caller's codec, because the entry also
        // carries the payload type.
        preferences.push_back(*match);
    }
    applyPreferences(std::move(preferences));
}

void GstRtpTransceiver::applyPreferences(std::vector<PayloadCodec> codecs) {
    GstCaps* caps = codecPreferenceCaps(_kind, codecs, _ssrc);
    g_object_set(_transceiver, "codec-preferences", caps, nullptr);
    gst_caps_unref(caps);
    _preferences = std::move(codecs);
}

// The first pass wants both payload type and name, since a number alone may mean another codec in
// the answer. The second accepts a renumbered codec: if VP8 at 90000 was offered as 96 and the
// answer says 100, the result is that VP8 entry with 100. When several entries share name and
// clock rate, the most preferred one wins.
std::optional<PayloadCodec> GstRtpTransceiver::offeredCodec(const NegotiatedCodec& chosen) const {
    for (const auto& entry : _preferences) {
        if (entry.payloadType == chosen.payloadType &&
            strcasecmp(encodingNameOf(entry.codec.mimeType).c_str(), chosen.encodingName.c_str()) == 0) {
            return entry;
        }
    }
    for (const auto& entry : _preferences) {
        if (strcasecmp(encodingNameOf(entry.codec.mimeType).c_str(), chosen.encodingName.c_str()) == 0 &&
            entry.codec.clockRate == chosen.clockRate) {
            return PayloadCodec{chosen.payloadType, entry.codec};
        }
    }
    return std::nullopt;
}

} // namespace zib::rtc::gst
