#pragma once

#include "rtc/gst/gst_elements.h"
#include "rtc/gst/gst_media.h"
#include "tests/support/wait_until.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <optional>
#include <stdexcept>

// What a peer connection does to a local track, without the network: a send
// branch wired into a receive branch through the caps a connection would
// accept. For tests of local media: sources, encoders, decoders.
namespace zibtest {

using namespace zib::rtc;
using namespace zib::rtc::gst;

inline RtpCodecCapability capability(const std::string& mimeType) {
    for (const auto& kind : {"video", "audio"}) {
        for (const auto& codec : sendCapabilities(kind)) {
            if (codec.mimeType == mimeType) {
                return codec;
            }
        }
    }
    throw std::runtime_error("no capability " + mimeType);
}

inline RtpEncodingParameters encoding(bool active, std::optional<int> maxBitrate = std::nullopt,
                                      std::optional<double> scale = std::nullopt) {
    RtpEncodingParameters parameters;
    parameters.active = active;
    parameters.maxBitrate = maxBitrate;
    parameters.scaleResolutionDownBy = scale;
    return parameters;
}

// The caps a connection accepts for codec: the negotiated payload type and
// format parameters must match exactly.
inline std::string negotiatedCaps(const std::string& kind, const RtpCodecCapability& codec, int payloadType) {
    std::string name = codec.mimeType.substr(codec.mimeType.find('/') + 1);
    std::transform(name.begin(), name.end(), name.begin(), [](char c) { return g_ascii_toupper(c); });
    std::string caps = "application/x-rtp,media=" + kind + ",encoding-name=" + name +
                       ",clock-rate=" + std::to_string(codec.clockRate) +
                       ",payload=" + std::to_string(payloadType);
    std::string fmtp = codec.sdpFmtpLine;
    for (std::string::size_type at = 0; (at = fmtp.find('=', at)) != std::string::npos; at += 10) {
        fmtp.replace(at, 1, "=(string)");
    }
    std::replace(fmtp.begin(), fmtp.end(), ';', ',');
    return fmtp.empty() ? caps : caps + "," + fmtp;
}

// A send branch wired into a receive branch in one pipeline through the caps
// a connection would accept: what a peer connection does, without the
// network in between.
struct Loopback {
    Loopback(const GstMediaTrack& track, const std::string& mimeType, int payloadType = 96,
             bool active = true)
        : pipeline(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr))))
        , send(createSendBranch(track, capability(mimeType), payloadType))
        , receive(createReceiveBranch(track.kind())) {
        discardBusMessages(pipeline.get());
        GstElement* connection =
            makeCapsFilter(negotiatedCaps(track.kind(), capability(mimeType), payloadType));
        gst_bin_add_many(GST_BIN(pipeline.get()), send->bin(), connection, receive->bin(), nullptr);
        EXPECT_TRUE(gst_element_link_pads(send->bin(), "src", connection, "sink"));
        EXPECT_TRUE(gst_element_link_pads(connection, "src", receive->bin(), "sink"));
        if (!active) {
            send->apply(encoding(false));
        }
        EXPECT_NE(gst_element_set_state(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    }
    ~Loopback() { gst_element_set_state(pipeline.get(), GST_STATE_NULL); }

    // Runs until count more frames have been decoded.
    [[nodiscard]] bool decodesMore(std::uint64_t count = 10) {
        const auto start = receive->decodedFrames();
        return zibtest::waitUntil([&] { return receive->decodedFrames() >= start + count; });
    }

    GstPtr<GstElement> pipeline;
    std::unique_ptr<SendBranch> send;
    std::unique_ptr<ReceiveBranch> receive;
};

} // namespace zibtest
