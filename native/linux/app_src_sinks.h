#pragma once

#include "native/linux/sck_cursor_hidden_capturer.h"
#include "native/linux/system_audio_device.h"

#include <gst/app/gstappsrc.h>
#include <mutex>

// The ends where captured media enters GStreamer: application sources that
// the display-media tracks' pipelines read. Each holds its own reference on
// its source element; pushing into a source whose pipeline has stopped is
// harmless. Both keep at most a few buffers queued and drop the oldest.
namespace zib::native {

// Video frames from a capturer, stamped with the capturer's timestamps as
// running time of the source's pipeline.
class AppSrcVideoSink : public VideoFrameSink {
public:
    explicit AppSrcVideoSink(int fps);
    ~AppSrcVideoSink() override;

    GstElement* element() const { return GST_ELEMENT(_source); }
    void didCaptureVideoFrame(const std::shared_ptr<const I420Frame>& frame,
                              std::int64_t timestampNs) override;

private:
    GstAppSrc* _source;
    int _fps;
    int _width = 0;
    int _height = 0;
    GstClockTime _lastPts = GST_CLOCK_TIME_NONE;
};

// The system audio device's recording: 16-bit mono samples at 48 kHz.
class AppSrcAudioSink : public AudioDeviceDelegate {
public:
    AppSrcAudioSink();
    ~AppSrcAudioSink() override;

    GstElement* element() const { return GST_ELEMENT(_source); }
    void deliverRecordedData(const AudioTimestamp& timestamp, int busNumber, std::size_t frameCount,
                             const std::int16_t* samples) override;

private:
    GstAppSrc* _source;
};

} // namespace zib::native
