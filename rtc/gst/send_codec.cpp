#include "rtc/gst/send_codec.h"

#include "rtc/gst/gst_elements.h"
#include "rtc/gst/gst_media.h"
#include "rtc/gst/gst_runtime.h"

#include <algorithm>

namespace zib::rtc::gst {

namespace {

// A key frame at least every 4 s at 30 fps, for receivers that lose one and
// never ask for another; receivers that do ask get one at once.
constexpr int kKeyFrameInterval = 120;
// libvpx speeds for real time. VP8 takes a negative value as a fixed speed;
// a positive one lets it choose a slower speed whenever the frame budget
// allows, which cost a third more CPU per frame at 1080p for the same
// pictures. 6 is the usual fixed speed of desktop real-time senders.
constexpr int kVp8CpuUsed = -6;
// VP9 takes its speed as given; 8 keeps 30 fps on a small CPU.
constexpr int kVp9CpuUsed = 8;
// Rate-control buffer sizes (ms) short enough to follow bitrate changes
// within a second instead of libvpx's default of several seconds.
constexpr int kVpxBufferSize = 1000;
constexpr int kVpxBufferInitialSize = 500;
constexpr int kVpxBufferOptimalSize = 600;
constexpr int kMaxEncoderThreads = 4;
// Below the Ethernet MTU once SRTP, header extensions and TURN framing are added.
constexpr guint kRtpMtu = 1200;
constexpr int kDefaultVideoBitrate = 2'500'000;
constexpr int kDefaultAudioBitrate = 64'000;
constexpr int kMinOpusBitrate = 4'000;
constexpr int kMaxOpusBitrate = 650'000;

// One encoder thread per two cores: the rest of the machine captures,
// converts and sends, and on two cores a second encoder thread cost half as
// much CPU again per frame.
int encoderThreads() {
    return std::clamp(static_cast<int>(g_get_num_processors()) / 2, 1, kMaxEncoderThreads);
}

void configureVpx(GstElement* encoder) {
    g_object_set(encoder, "deadline", static_cast<gint64>(1), "cpu-used", kVp8CpuUsed, "lag-in-frames", 0,
                 "keyframe-max-dist", kKeyFrameInterval, "buffer-size", kVpxBufferSize, "buffer-initial-size",
                 kVpxBufferInitialSize, "buffer-optimal-size", kVpxBufferOptimalSize, "threads",
                 encoderThreads(), nullptr);
    gst_util_set_object_arg(G_OBJECT(encoder), "end-usage", "cbr");
    gst_util_set_object_arg(G_OBJECT(encoder), "error-resilient", "default");
}

void configureVp9(GstElement* encoder) {
    configureVpx(encoder);
    g_object_set(encoder, "cpu-used", kVp9CpuUsed, "row-mt", TRUE, nullptr);
}

void setVpxBitrate(GstElement* encoder, int bitsPerSecond) {
    g_object_set(encoder, "target-bitrate", bitsPerSecond, nullptr);
}

void configureX264(GstElement* encoder) {
    gst_util_set_object_arg(G_OBJECT(encoder), "tune", "zerolatency");
    gst_util_set_object_arg(G_OBJECT(encoder), "speed-preset", "ultrafast");
    g_object_set(encoder, "key-int-max", static_cast<guint>(kKeyFrameInterval), nullptr);
}

void setX264Bitrate(GstElement* encoder, int bitsPerSecond) {
    g_object_set(encoder, "bitrate", static_cast<guint>(std::max(1, bitsPerSecond / 1000)), nullptr);
}

void configureOpus(GstElement*) {}

void setOpusBitrate(GstElement* encoder, int bitsPerSecond) {
    g_object_set(encoder, "bitrate", std::clamp(bitsPerSecond, kMinOpusBitrate, kMaxOpusBitrate), nullptr);
}

void configureVpxPayloader(GstElement* payloader) {
    g_object_set(payloader, "mtu", kRtpMtu, nullptr);
    gst_util_set_object_arg(G_OBJECT(payloader), "picture-id-mode", "15-bit");
}

void configureH264Payloader(GstElement* payloader) {
    // Parameter sets with every key frame, packed with it, so a receiver can
    // start decoding at any key frame.
    g_object_set(payloader, "mtu", kRtpMtu, "config-interval", -1, nullptr);
    gst_util_set_object_arg(G_OBJECT(payloader), "aggregate-mode", "zero-latency");
}

void configureOpusPayloader(GstElement*) {}

const std::vector<SendCodec>& sendCodecs() {
    static const std::vector<SendCodec> codecs{
        {{"video/VP8", 90000, std::nullopt, ""},
         "video",
         "vp8enc",
         "rtpvp8pay",
         nullptr,
         kDefaultVideoBitrate,
         configureVpx,
         setVpxBitrate,
         configureVpxPayloader},
        {{"video/VP9", 90000, std::nullopt, "profile-id=0"},
         "video",
         "vp9enc",
         "rtpvp9pay",
         nullptr,
         kDefaultVideoBitrate,
         configureVp9,
         setVpxBitrate,
         configureVpxPayloader},
        {{"video/H264", 90000, std::nullopt,
          "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"},
         "video",
         "x264enc",
         "rtph264pay",
         "video/x-h264,profile=constrained-baseline",
         kDefaultVideoBitrate,
         configureX264,
         setX264Bitrate,
         configureH264Payloader},
        {{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1"},
         "audio",
         "opusenc",
         "rtpopuspay",
         nullptr,
         kDefaultAudioBitrate,
         configureOpus,
         setOpusBitrate,
         configureOpusPayloader},
    };
    return codecs;
}

bool sameText(const std::string& a, const std::string& b) {
    return a.size() == b.size() && g_ascii_strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

} // namespace

bool SendCodec::available() const {
    return elementExists(encoder) && elementExists(payloader);
}

const SendCodec* findSendCodec(const RtpCodecCapability& codec) {
    for (const SendCodec& row : sendCodecs()) {
        if (sameText(row.capability.mimeType, codec.mimeType)) {
            return &row;
        }
    }
    return nullptr;
}

std::vector<RtpCodecCapability> sendCapabilities(const std::string& kind) {
    ensureInitialized();
    std::vector<RtpCodecCapability> capabilities;
    for (const SendCodec& row : sendCodecs()) {
        if (row.kind == kind && row.available()) {
            capabilities.push_back(row.capability);
        }
    }
    return capabilities;
}

} // namespace zib::rtc::gst
