#pragma once

#include "rtc/gst/capture_backend.h"
#include "rtc/gst/gst_elements.h"
#include "rtc/gst/gst_media.h"
#include "rtc/gst/video_frame_hub.h"

// A local track fed by its own source pipeline: the backend's source element,
// converted once to the format every encoder branch takes (I420 video, 48 kHz
// stereo S16LE audio), handed to each connection's SendBranch: video frames
// through a VideoFrameHub as they come, sound on an inter-pipeline channel. Disabling blanks the picture
// (black frames) or mutes the sound inside this pipeline, so it applies at once to every connection. Created
// by GstMediaDevices; used on the main thread.
namespace zib::rtc::gst {

class GstSourceTrack : public GstMediaTrack {
public:
    // Builds the pipeline around source's element (kind "video" or "audio";
    // frameRate: what a video source produces) and starts it; source's stop
    // runs when the track stops or goes away. Throws RtcError.
    static std::shared_ptr<GstSourceTrack> start(const std::string& kind, CaptureSource source, bool enabled,
                                                 double frameRate = 0.0);
    ~GstSourceTrack() override;

    std::string id() const override { return _id; }
    std::string kind() const override { return _kind; }
    bool enabled() const override { return _enabled; }
    void setEnabled(bool enabled) override;
    // Stops the source pipeline and the capture behind it; completes once
    // both are down. Idempotent.
    Future<void> stop() override;
    std::string interChannel() const override { return _channel; }
    std::shared_ptr<VideoFrameHub> videoFrames() const override { return _frames; }
    double frameRate() const override { return _frameRate; }

private:
    explicit GstSourceTrack(const std::string& kind);
    void _build(GstElement* source);
    void _applyEnabled();

    std::string _id;
    std::string _kind;
    std::string _channel;                   // audio only
    std::shared_ptr<VideoFrameHub> _frames; // video only
    bool _enabled = true;
    double _frameRate = 0.0;
    GstPtr<GstElement> _pipeline;
    std::function<Future<void>()> _stopCapture; // empty once called
    GstElement* _blanker = nullptr;             // videobalance or volume inside _pipeline
};

} // namespace zib::rtc::gst
