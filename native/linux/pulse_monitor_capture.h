#pragma once

#include "native/linux/capture_frame.h"
#include "native/linux/system_audio_device.h"

#include <functional>
#include <gst/app/gstappsink.h>
#include <memory>
#include <mutex>
#include <string>

// Records what the computer plays: the monitor source of the default sink of
// the sound server (PulseAudio, or PipeWire's Pulse server), as 48 kHz mono
// float samples handed over in runs of at most 8192 frames on GStreamer's
// streaming thread (the capture's audio thread).
namespace zib::native {

class PulseMonitorCapture {
public:
    static constexpr std::size_t kMaxFramesPerRun = 8192;

    using Handler = std::function<void(const AudioSampleBuffer&)>;

    // Starts recording; nullptr with why set when there is no sound server to
    // record from.
    static std::unique_ptr<PulseMonitorCapture> start(Handler handler, std::string& why);
    // Stops recording; the handler is not called after it returns.
    ~PulseMonitorCapture();

private:
    explicit PulseMonitorCapture(Handler handler);
    static GstFlowReturn _onSample(GstAppSink* sink, gpointer self);
    static GstBusSyncReply _onBusMessage(GstBus* bus, GstMessage* message, gpointer self);

    Handler _handler;
    GstElement* _pipeline = nullptr;
    std::mutex _errorLock;
    std::string _firstError; // the pipeline's first error, posted on any thread
};

} // namespace zib::native
