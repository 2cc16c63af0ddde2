/*
 * Feeds captured video frames and audio samples into GStreamer appsrc elements. makeLiveSource
 * builds both sources with a short queue; the video sink computes its own timestamps, while the
 * audio sink lets the source stamp buffers as they arrive. Video caps are set again when the frame
 * size changes, audio caps once in the constructor.
 */
#include "native/linux/app_src_sinks.h"

#include "rtc/gst/gst_elements.h"
#include "rtc/gst/gst_runtime.h"

#include <gst/video/video.h>

namespace zib::native {

namespace {

constexpr guint64 kMaxQueuedVideoFrames = 2;
constexpr guint64 kMaxQueuedAudioRuns = 16;

GstAppSrc* makeLiveSource(guint64 maxBuffers, bool stampOnPush) {
    rtc::gst::ensureInitialized();
    GstElement* source = rtc::gst::makeElement("appsrc");
    g_object_set(source, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", stampOnPush,
                 "max-buffers", maxBuffers, nullptr);
    gst_util_set_object_arg(G_OBJECT(source), "leaky-type", "downstream");
    // Takes over the floating reference, so the sink owns one that its destructor releases,
    // whether or not a pipeline also holds the element.
    return GST_APP_SRC(gst_object_ref_sink(source));
}

} // namespace

AppSrcVideoSink::AppSrcVideoSink(int fps)
    : _source(makeLiveSource(kMaxQueuedVideoFrames, false))
    , _fps(fps) {}

AppSrcVideoSink::~AppSrcVideoSink() {
    gst_object_unref(_source);
}

void AppSrcVideoSink::didCaptureVideoFrame(const std::shared_ptr<const I420Frame>& frame,
                                           std::int64_t timestampNs) {
    // The stored size starts at 0 x 0, so the first frame sets the caps before its buffer is
    // pushed.
    if (frame->width() != _width || frame->height() != _height) {
        _width = frame->width();
        _height = frame->height();
        GstVideoInfo info;
        gst_video_info_set_format(&info, GST_VIDEO_FORMAT_I420, _width, _height);
        gst_video_colorimetry_from_string(&info.colorimetry, GST_VIDEO_COLORIMETRY_BT601);
        GST_VIDEO_INFO_FPS_N(&info) = _fps;
        GST_VIDEO_INFO_FPS_D(&info) = 1;
        GstCaps* caps = gst_video_info_to_caps(&info);
        gst_app_src_set_caps(_source, caps);
        gst_caps_unref(caps);
    }
    // The pipeline's clock is the monotonic system clock, the capturer's clock.
    const GstClockTime base = gst_element_get_base_time(GST_ELEMENT(_source));
    const auto timestamp = static_cast<GstClockTime>(timestampNs);
    // Running time is capture time minus base time: 5000 ns with a base of 3000 gives 2000. A
    // frame captured before the base gets 0, because the unsigned difference would wrap to a huge
    // value.
    GstClockTime pts = timestamp > base ? timestamp - base : 0;
    if (_lastPts != GST_CLOCK_TIME_NONE && pts <= _lastPts) {
        pts = _lastPts + 1; // a new base time (pipeline restarted) must not send time backwards
    }
    _lastPts = pts;
    // The frame may be sent again (idle replays): each push gets its own buffer
    // header over the same memory.
    GstBuffer* buffer = gst_buffer_copy(frame->buffer());
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DURATION(buffer) = GST_CLOCK_TIME_NONE;
    gst_app_src_push_buffer(_source, buffer);
}

AppSrcAudioSink::AppSrcAudioSink()
    : _source(makeLiveSource(kMaxQueuedAudioRuns, true)) {
    GstCaps* caps = rtc::gst::capsFromString("audio/x-raw,format=S16LE,layout=interleaved,channels=1,rate=" +
                                             std::to_string(SystemAudioDevice::kSampleRate));
    gst_app_src_set_caps(_source, caps);
    gst_caps_unref(caps);
}

AppSrcAudioSink::~AppSrcAudioSink() {
    gst_object_unref(_source);
}

void AppSrcAudioSink::deliverRecordedData(const AudioTimestamp&, int, std::size_t frameCount,
                                          const std::int16_t* samples) {
    const gsize size = frameCount * sizeof(std::int16_t);
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
    gst_buffer_fill(buffer, 0, samples, size);
    // Samples to nanoseconds: 480 samples at 48 kHz last 10,000,000 ns.
    GST_BUFFER_DURATION(buffer) =
        gst_util_uint64_scale(frameCount, GST_SECOND, SystemAudioDevice::kSampleRate);
    // The push takes ownership of the buffer, so it is not released here.
    gst_app_src_push_buffer(_source, buffer);
}

} // namespace zib::native
