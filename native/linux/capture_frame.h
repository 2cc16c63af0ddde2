#pragma once

#include <cstddef>
#include <cstdint>
#include <gst/gst.h>
#include <memory>

// The media a capture stream hands over: video samples (a frame status and,
// for complete frames, an I420 picture in a GStreamer buffer) and audio
// buffers (float samples described like the capture system describes them).
namespace zib::native {

// An I420 picture; owns one reference on its buffer, which WebRTC may share.
class I420Frame {
public:
    // Takes over the reference on buffer (I420 of width x height in GStreamer's
    // default layout for that size).
    I420Frame(GstBuffer* buffer, int width, int height);
    ~I420Frame();
    I420Frame(const I420Frame&) = delete;
    I420Frame& operator=(const I420Frame&) = delete;

    GstBuffer* buffer() const { return _buffer; }
    int width() const { return _width; }
    int height() const { return _height; }

private:
    GstBuffer* _buffer;
    int _width;
    int _height;
};

// What a frame status says about the screen since the last sample.
enum class FrameStatus {
    Complete = 0,  // a new picture
    Idle = 1,      // nothing changed; no picture
    Blank = 2,     // nothing to show; no picture
    Suspended = 3, // the stream is suspended
    Started = 4,   // the stream started; no picture yet
    Stopped = 5,   // the stream stopped
};

struct VideoSample {
    FrameStatus status = FrameStatus::Idle;
    std::shared_ptr<const I420Frame> frame; // Complete only
    std::int64_t presentationNs = -1;       // on the host's monotonic clock; Complete only
};

// Bits of AudioSampleBuffer::formatFlags.
inline constexpr std::uint32_t kAudioFormatFlagIsFloat = 1u << 0;
inline constexpr std::uint32_t kAudioFormatFlagIsNonInterleaved = 1u << 5;

// A run of captured sound: frameCount frames in bufferCount buffers (one
// interleaved buffer, or one buffer per channel), each channelsPerBuffer wide.
struct AudioSampleBuffer {
    static constexpr std::size_t kMaxBuffers = 8;
    bool hasFormat = true;
    std::uint32_t formatFlags = 0;
    std::size_t frameCount = 0;
    std::size_t bufferCount = 0;
    int channelsPerBuffer = 0;
    const void* buffers[kMaxBuffers] = {};
};

} // namespace zib::native
