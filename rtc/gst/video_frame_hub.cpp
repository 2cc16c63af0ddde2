#include "rtc/gst/video_frame_hub.h"

#include "rtc/gst/gst_elements.h"

#include <algorithm>
#include <gst/app/gstappsrc.h>

namespace zib::rtc::gst {

VideoFrameHub::VideoFrameHub(double frameRate) {
    if (frameRate > 0) {
        gst_util_double_to_fraction(frameRate, &_frameRateN, &_frameRateD);
    }
}

VideoFrameHub::~VideoFrameHub() {
    for (Reader& reader : _readers) {
        gst_object_unref(reader.source);
        if (reader.caps) {
            gst_caps_unref(reader.caps);
        }
    }
    if (_latest) {
        gst_buffer_unref(_latest);
    }
    if (_latestCaps) {
        gst_caps_unref(_latestCaps);
    }
}

GstElement* VideoFrameHub::openReader() {
    GstElement* source = makeElement("appsrc");
    g_object_set(source, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, "max-buffers",
                 static_cast<guint64>(1), nullptr);
    gst_util_set_object_arg(G_OBJECT(source), "leaky-type", "downstream");
    std::lock_guard lock(_mutex);
    _readers.push_back({GST_ELEMENT(gst_object_ref(source)), nullptr});
    if (_latest) {
        _push(_readers.back());
    }
    return source;
}

void VideoFrameHub::closeReader(GstElement* reader) {
    std::lock_guard lock(_mutex);
    const auto found = std::find_if(_readers.begin(), _readers.end(),
                                    [reader](const Reader& r) { return r.source == reader; });
    if (found == _readers.end()) {
        return;
    }
    gst_object_unref(found->source);
    if (found->caps) {
        gst_caps_unref(found->caps);
    }
    _readers.erase(found);
}

void VideoFrameHub::repeatLatest(GstElement* reader) {
    std::lock_guard lock(_mutex);
    if (!_latest) {
        return;
    }
    for (Reader& r : _readers) {
        if (r.source == reader) {
            _push(r);
        }
    }
}

void VideoFrameHub::publish(GstSample* sample) {
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstCaps* caps = gst_sample_get_caps(sample);
    if (!buffer || !caps) {
        return;
    }
    std::lock_guard lock(_mutex);
    if (_latest) {
        gst_buffer_unref(_latest);
    }
    _latest = gst_buffer_ref(buffer);
    if (!_latestCaps || !gst_caps_is_equal(_latestCaps, caps)) {
        if (_latestCaps) {
            gst_caps_unref(_latestCaps);
        }
        _latestCaps = gst_caps_copy(caps);
        if (_frameRateN > 0) {
            gst_caps_set_simple(_latestCaps, "framerate", GST_TYPE_FRACTION, _frameRateN, _frameRateD,
                                nullptr);
        }
    }
    for (Reader& reader : _readers) {
        _push(reader);
    }
}

void VideoFrameHub::_push(Reader& reader) {
    if (reader.caps != _latestCaps) {
        gst_app_src_set_caps(GST_APP_SRC(reader.source), _latestCaps);
        if (reader.caps) {
            gst_caps_unref(reader.caps);
        }
        reader.caps = gst_caps_ref(_latestCaps);
    }
    // The reader's own header: its pipeline stamps the time.
    GstBuffer* frame = gst_buffer_copy(_latest);
    GST_BUFFER_PTS(frame) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DTS(frame) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DURATION(frame) = GST_CLOCK_TIME_NONE;
    gst_app_src_push_buffer(GST_APP_SRC(reader.source), frame);
}

} // namespace zib::rtc::gst
