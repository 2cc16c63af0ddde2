#include "rtc/gst/gst_source_track.h"

#include <gst/app/gstappsink.h>

namespace zib::rtc::gst {

namespace {

const char* const kVideoFormat = "video/x-raw,format=I420";
const char* const kAudioFormat = "audio/x-raw,format=S16LE,layout=interleaved,rate=48000,channels=2";

} // namespace

std::shared_ptr<GstSourceTrack> GstSourceTrack::start(const std::string& kind, CaptureSource source,
                                                      bool enabled, double frameRate) {
    std::shared_ptr<GstSourceTrack> track(new GstSourceTrack(kind));
    track->_enabled = enabled;
    track->_frameRate = frameRate;
    if (kind == "video") {
        track->_frames = std::make_shared<VideoFrameHub>(frameRate);
    }
    track->_stopCapture = std::move(source.stop);
    track->_build(source.element);
    if (gst_element_set_state(track->_pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        throw RtcError("Cannot start the " + kind + " source");
    }
    return track;
}

GstSourceTrack::GstSourceTrack(const std::string& kind)
    : _id(randomId())
    , _kind(kind)
    , _channel(kind == "video" ? "" : "zib-" + kind + "-" + _id)
    , _pipeline(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr)))) {
    discardBusMessages(_pipeline.get());
}

GstSourceTrack::~GstSourceTrack() {
    auto stopped = stop();
}

void GstSourceTrack::_build(GstElement* source) {
    const bool video = _kind == "video";
    GstElement* format = makeCapsFilter(video ? kVideoFormat : kAudioFormat);
    // videobalance at contrast 0 and saturation 0 turns every pixel black and
    // passes frames through untouched otherwise; volume mutes the sound.
    _blanker = makeElement(video ? "videobalance" : "volume");
    GstBin* bin = GST_BIN(_pipeline.get());
    if (video) {
        // Each frame goes on to the readers as soon as it is converted:
        // nothing waits for a clock between the capture and the encoders.
        GstElement* sink = makeElement("appsink");
        g_object_set(sink, "sync", FALSE, "max-buffers", 1u, "drop", TRUE, nullptr);
        GstAppSinkCallbacks callbacks{};
        callbacks.new_sample = [](GstAppSink* appSink, gpointer hub) {
            if (GstSample* sample = gst_app_sink_pull_sample(appSink)) {
                static_cast<VideoFrameHub*>(hub)->publish(sample);
                gst_sample_unref(sample);
            }
            return GST_FLOW_OK;
        };
        // The pipeline stops before the track lets go of the hub.
        gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, _frames.get(), nullptr);
        addAndLink(bin, {source, makeElement("videoconvert"), format, _blanker, sink});
    } else {
        GstElement* sink = makeElement("interaudiosink");
        // Live sources stamp their buffers as they produce them: the channel
        // takes each at once instead of waiting for its time.
        g_object_set(sink, "channel", _channel.c_str(), "sync", FALSE, nullptr);
        addAndLink(
            bin, {source, makeElement("audioconvert"), makeElement("audioresample"), format, _blanker, sink});
    }
    _applyEnabled();
}

void GstSourceTrack::setEnabled(bool enabled) {
    _enabled = enabled;
    _applyEnabled();
}

void GstSourceTrack::_applyEnabled() {
    if (_kind == "video") {
        const double level = _enabled ? 1.0 : 0.0;
        g_object_set(_blanker, "contrast", level, "saturation", level, nullptr);
    } else {
        g_object_set(_blanker, "mute", !_enabled, nullptr);
    }
}

Future<void> GstSourceTrack::stop() {
    // Setting NULL returns once the streaming threads have stopped.
    gst_element_set_state(_pipeline.get(), GST_STATE_NULL);
    if (!_stopCapture) {
        return Future<void>::completed();
    }
    auto stopCapture = std::move(_stopCapture);
    _stopCapture = nullptr;
    return stopCapture();
}

} // namespace zib::rtc::gst
