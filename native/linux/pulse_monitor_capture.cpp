/*
 * Builds a GStreamer pipeline that pulls sound from the default sink's monitor, converts nothing
 * itself but asks for mono float at a fixed rate, and passes each buffer to the handler in bounded
 * runs. Errors travel separately: the bus handler stores the first text under _errorLock, and
 * start reads it when the pipeline refuses to play. Both callbacks get a raw pointer to the
 * capture, so the destructor has to silence the pipeline before the object's fields go away.
 */
#include "native/linux/pulse_monitor_capture.h"

#include "rtc/gst/gst_elements.h"
#include "rtc/gst/gst_runtime.h"

#include <gst/app/gstappsink.h>

namespace zib::native {

namespace {

constexpr GstClockTime kStartTimeout = 3 * GST_SECOND;
const char* const kMonitorOfDefaultSink = "@DEFAULT_MONITOR@";

} // namespace

PulseMonitorCapture::PulseMonitorCapture(Handler handler)
    : _handler(std::move(handler)) {}

std::unique_ptr<PulseMonitorCapture> PulseMonitorCapture::start(Handler handler, std::string& why) {
    rtc::gst::ensureInitialized();
    if (!rtc::gst::elementExists("pulsesrc")) {
        why = "GStreamer's pulsesrc element is not installed";
        return nullptr;
    }
    std::unique_ptr<PulseMonitorCapture> capture(new PulseMonitorCapture(std::move(handler)));
    // gst_pipeline_new gives a floating reference; sinking it makes the capture its owner, matched
    // by the unref in the destructor.
    capture->_pipeline = GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr)));
    rtc::gst::GstPtr<GstBus> bus(gst_element_get_bus(capture->_pipeline));
    // Installed before the state change so that an error raised during startup is kept. The raw
    // pointer stays valid when the unique_ptr is returned, because only the pointer moves, not the
    // object.
    gst_bus_set_sync_handler(bus.get(), &PulseMonitorCapture::_onBusMessage, capture.get(), nullptr);
    GstElement* source = rtc::gst::makeElement("pulsesrc");
    g_object_set(source, "device", kMonitorOfDefaultSink, "client-name", "ZIB Host", nullptr);
    GstElement* format =
        rtc::gst::makeCapsFilter("audio/x-raw,format=F32LE,layout=interleaved,channels=1,rate=" +
                                 std::to_string(SystemAudioDevice::kSampleRate));
    GstElement* sink = rtc::gst::makeElement("appsink");
    // Samples are delivered as they come, not held for the clock. With 8 buffers waiting, the
    // oldest is dropped, so a slow handler loses sound instead of stalling the source.
    g_object_set(sink, "sync", FALSE, "max-buffers", 8u, "drop", TRUE, nullptr);
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = &PulseMonitorCapture::_onSample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, capture.get(), nullptr);
    rtc::gst::addAndLink(GST_BIN(capture->_pipeline), {source, format, sink});
    // Only a reported FAILURE ends the start. A wait that runs out after three seconds returns
    // ASYNC, and the capture is handed back while still starting.
    if (gst_element_set_state(capture->_pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE ||
        gst_element_get_state(capture->_pipeline, nullptr, nullptr, kStartTimeout) ==
            GST_STATE_CHANGE_FAILURE) {
        // The error may be written on another thread. This inner scope also releases the lock
        // before the early return destroys the capture that owns the mutex.
        std::lock_guard lock(capture->_errorLock);
        why = capture->_firstError.empty() ? "the sound server's monitor source did not start"
                                           : capture->_firstError;
        return nullptr;
    }
    return capture;
}

PulseMonitorCapture::~PulseMonitorCapture() {
    if (_pipeline) {
        // Going to NULL first ends the streaming thread, so no _onSample is left running when the
        // handler is destroyed. For the same reason the capture must not be destroyed from inside
        // its own handler.
        gst_element_set_state(_pipeline, GST_STATE_NULL);
        rtc::gst::GstPtr<GstBus> bus(gst_element_get_bus(_pipeline));
        gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);
        gst_object_unref(_pipeline);
    }
}

// Keeps the first error's text and drops every message: nobody watches this bus.
GstBusSyncReply PulseMonitorCapture::_onBusMessage(GstBus*, GstMessage* message, gpointer self) {
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        GError* error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        auto* capture = static_cast<PulseMonitorCapture*>(self);
        std::lock_guard lock(capture->_errorLock);
        if (capture->_firstError.empty() && error) {
            capture->_firstError = error->message;
        }
        g_clear_error(&error);
    }
    // With GST_BUS_DROP the handler keeps the message's reference, so it is released here.
    gst_message_unref(message);
    return GST_BUS_DROP;
}

GstFlowReturn PulseMonitorCapture::_onSample(GstAppSink* sink, gpointer self) {
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample) {
        return GST_FLOW_OK;
    }
    GstMapInfo map;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        const auto* samples = reinterpret_cast<const float*>(map.data);
        std::size_t frames = map.size / sizeof(float);
        // A buffer of 20000 samples becomes runs of 8192, 8192 and 3616. Each run points into the
        // mapped buffer, so its samples are valid only until the unmap below.
        while (frames > 0) {
            AudioSampleBuffer run;
            run.formatFlags = kAudioFormatFlagIsFloat;
            run.frameCount = std::min(frames, kMaxFramesPerRun);
            run.bufferCount = 1;
            run.channelsPerBuffer = 1;
            run.buffers[0] = samples;
            static_cast<PulseMonitorCapture*>(self)->_handler(run);
            samples += run.frameCount;
            frames -= run.frameCount;
        }
        gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

} // namespace zib::native
