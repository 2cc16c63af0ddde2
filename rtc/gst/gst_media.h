#pragma once

#include "rtc/gst/video_frame_hub.h"
#include "rtc/media_stream.h"
#include "rtc/rtc_types.h"

#include <gst/gst.h>
#include <utility>

// How local tracks meet peer connections inside the GStreamer layer. A local
// track is fed by one shared source pipeline that hands out raw frames (video,
// through a VideoFrameHub) or publishes raw samples (audio, on an
// inter-pipeline channel); every peer connection that sends the track builds
// its own SendBranch reading them, so pausing, scaling and bitrate are per
// connection.
namespace zib::rtc::gst {

class GstMediaTrack : public MediaStreamTrack {
public:
    // Audio: name of the inter-pipeline channel carrying the raw samples;
    // empty for video.
    virtual std::string interChannel() const = 0;
    // Video: where the raw frames are handed out; null for audio.
    virtual std::shared_ptr<VideoFrameHub> videoFrames() const = 0;
    // Frames per second the source produces (video), which every SendBranch
    // announces to its encoder; 0 for audio or when the source does not say.
    virtual double frameRate() const { return 0.0; }
};

// One connection's encoder branch for one track: a bin with a single "src"
// pad producing application/x-rtp for the negotiated codec and payload type.
class SendBranch {
public:
    virtual ~SendBranch() = default;
    virtual GstElement* bin() const = 0;
    // active=false stops sending (nothing reaches the payloader), maxBitrate
    // sets the encoder's target, scaleResolutionDownBy divides the picture
    // size. Applied while playing.
    virtual void apply(const RtpEncodingParameters& encoding) = 0;
    // Makes the next encoded picture a key frame (video; nothing for audio).
    virtual void requestKeyFrame() = 0;
};

// codec: one entry of sendCapabilities(track.kind()); throws RtcError.
std::unique_ptr<SendBranch> createSendBranch(const GstMediaTrack& track, const RtpCodecCapability& codec,
                                             int payloadType);

// What the layer can encode and packetise, in its preferred order: VP8, VP9
// and H.264 for video, Opus for audio.
std::vector<RtpCodecCapability> sendCapabilities(const std::string& kind);

// The receiving side of a decoded track: a bin with one "sink" pad taking
// application/x-rtp; decodes it, counts the decoded video frames and keeps
// the latest picture (video) or the latest second of sound (audio).
class ReceiveBranch {
public:
    virtual ~ReceiveBranch() = default;
    virtual GstElement* bin() const = 0;
    virtual std::uint64_t decodedFrames() const = 0; // thread-safe
    // Bytes of RTP taken in so far. Thread-safe.
    virtual std::uint64_t receivedBytes() const = 0;
    // The size of the latest decoded picture without converting it; zero
    // before the first. Thread-safe.
    virtual std::pair<int, int> latestPictureSize() const = 0;
    // The latest decoded picture; empty before the first. Thread-safe.
    virtual DecodedPicture latestPicture() const = 0;
    // The latest decoded sound, 48 kHz mono 16-bit, at most one second. Thread-safe.
    virtual std::vector<std::int16_t> recentSound() const = 0;
};
std::unique_ptr<ReceiveBranch> createReceiveBranch(const std::string& kind);

} // namespace zib::rtc::gst
