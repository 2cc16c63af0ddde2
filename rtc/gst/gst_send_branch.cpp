#include "rtc/gst/gst_send_branch.h"

#include "rtc/gst/gst_runtime.h"

#include <algorithm>
#include <cmath>
#include <gst/video/video.h>

namespace zib::rtc::gst {

namespace {

constexpr int kMinDimension = 2;

// Source size divided by the factor, rounded to an even number (4:2:0
// chroma needs it) and never below 2.
int scaledDimension(int source, double scaleDownBy) {
    const int scaled = static_cast<int>(std::lround(source / scaleDownBy)) & ~1;
    return std::max(kMinDimension, scaled);
}

bool isFieldName(const std::string& name) {
    return !name.empty() && g_ascii_isalpha(name[0]) && std::all_of(name.begin(), name.end(), [](char c) {
        return g_ascii_isalnum(c) || c == '-' || c == '_';
    });
}

// "a=1;b=2" as the string fields of RTP caps, the way the connection
// describes a negotiated codec.
GstCaps* fmtpCaps(const std::string& fmtpLine) {
    GstCaps* caps = gst_caps_new_empty_simple("application/x-rtp");
    std::string::size_type start = 0;
    while (start < fmtpLine.size()) {
        const auto end = std::min(fmtpLine.find(';', start), fmtpLine.size());
        const std::string parameter = fmtpLine.substr(start, end - start);
        const auto equals = parameter.find('=');
        const std::string name = parameter.substr(0, equals);
        if (equals != std::string::npos && isFieldName(name)) {
            gst_caps_set_simple(caps, name.c_str(), G_TYPE_STRING, parameter.substr(equals + 1).c_str(),
                                nullptr);
        }
        start = end + 1;
    }
    return caps;
}

// What the browser API accepts: a finite factor of at least 1.
double validScale(const std::optional<double>& scale) {
    return scale && std::isfinite(*scale) && *scale >= 1.0 ? *scale : 1.0;
}

} // namespace

std::unique_ptr<SendBranch> createSendBranch(const GstMediaTrack& track, const RtpCodecCapability& codec,
                                             int payloadType) {
    ensureInitialized();
    const SendCodec* row = findSendCodec(codec);
    if (!row) {
        throw RtcError("Unsupported codec: " + codec.mimeType);
    }
    return std::make_unique<GstSendBranch>(track, *row, codec.sdpFmtpLine, payloadType);
}

GstSendBranch::GstSendBranch(const GstMediaTrack& track, const SendCodec& codec, const std::string& fmtpLine,
                             int payloadType)
    : _codec(codec)
    , _bin(GST_ELEMENT(gst_object_ref_sink(gst_bin_new(nullptr)))) {
    if (codec.kind != track.kind()) {
        throw RtcError(codec.capability.mimeType + " cannot send a " + track.kind() + " track");
    }
    if (payloadType < 0 || payloadType > 127) {
        throw RtcError("Invalid RTP payload type: " + std::to_string(payloadType));
    }
    for (const char* factory : {codec.encoder, codec.payloader}) {
        if (!elementExists(factory)) {
            throw RtcError(std::string("GStreamer element not available: ") + factory);
        }
    }
    _gate = makeElement("valve");
    _encoder = makeElement(codec.encoder);
    codec.configureEncoder(_encoder);
    codec.setBitrate(_encoder, codec.defaultBitrate);
    GstElement* payloader = makeElement(codec.payloader);
    g_object_set(payloader, "pt", static_cast<guint>(payloadType), nullptr);
    codec.configurePayloader(payloader);

    std::vector<GstElement*> tail{_gate, _encoder};
    if (codec.encodedCaps) {
        tail.push_back(makeCapsFilter(codec.encodedCaps));
    }
    tail.push_back(payloader);
    // The RTP caps carry the negotiated format parameters, whatever the
    // payloader derives from the stream: the H.264 payloader announces the
    // profile and level of each picture size (42c01e, 42c01f, ...), which a
    // connection expecting the negotiated 42e01f would refuse.
    GstElement* parameters = makeElement("capssetter");
    GstCaps* negotiated = fmtpCaps(fmtpLine);
    g_object_set(parameters, "caps", negotiated, nullptr);
    gst_caps_unref(negotiated);
    tail.push_back(parameters);
    if (codec.kind == "video") {
        _buildVideo(track, std::move(tail));
    } else {
        _buildAudio(track.interChannel(), tail);
    }
    ghostPad(GST_BIN(_bin.get()), parameters, "src", "src");
}

GstSendBranch::~GstSendBranch() {
    gst_element_set_state(_bin.get(), GST_STATE_NULL);
    if (GstObject* parent = gst_object_get_parent(GST_OBJECT(_bin.get()))) {
        gst_bin_remove(GST_BIN(parent), _bin.get());
        gst_object_unref(parent);
    }
    if (_scaler) {
        GstPtr<GstPad> pad(gst_element_get_static_pad(_scaler, "sink"));
        gst_pad_remove_probe(pad.get(), _capsProbe);
        _frames->closeReader(_reader);
    }
}

void GstSendBranch::_buildVideo(const GstMediaTrack& track, std::vector<GstElement*> tail) {
    _frames = track.videoFrames();
    if (!_frames) {
        throw RtcError("The track hands out no video frames");
    }
    // The reader gets each frame as the source produces it; a still screen
    // is encoded again only when the source sends it again (the capture's
    // idle replay) or a key frame is wanted.
    _reader = _frames->openReader();
    if (track.frameRate() > 0) {
        gst_util_double_to_fraction(track.frameRate(), &_frameRateN, &_frameRateD);
    }
    _scaler = makeElement("videoscale");
    _sizeFilter = makeElement("capsfilter");
    _setTargetCaps();
    std::vector<GstElement*> chain{_reader, makeElement("videoconvert"), _scaler, _sizeFilter};
    chain.insert(chain.end(), tail.begin(), tail.end());
    addAndLink(GST_BIN(_bin.get()), chain);
    // The target size follows the source's size, which the reader announces
    // in its caps (it may change while playing).
    GstPtr<GstPad> pad(gst_element_get_static_pad(_scaler, "sink"));
    _capsProbe = gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
                                   &GstSendBranch::_onSourceCaps, this, nullptr);
}

void GstSendBranch::_buildAudio(const std::string& channel, std::vector<GstElement*> tail) {
    GstElement* source = makeElement("interaudiosrc");
    g_object_set(source, "channel", channel.c_str(), nullptr);
    std::vector<GstElement*> chain{source, makeElement("audioconvert"), makeElement("audioresample")};
    chain.insert(chain.end(), tail.begin(), tail.end());
    addAndLink(GST_BIN(_bin.get()), chain);
}

GstPadProbeReturn GstSendBranch::_onSourceCaps(GstPad*, GstPadProbeInfo* info, gpointer self) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS) {
        return GST_PAD_PROBE_OK;
    }
    GstCaps* caps = nullptr;
    gst_event_parse_caps(event, &caps);
    GstVideoInfo video;
    if (gst_video_info_from_caps(&video, caps)) {
        auto* branch = static_cast<GstSendBranch*>(self);
        std::lock_guard lock(branch->_sizeMutex);
        branch->_sourceWidth = GST_VIDEO_INFO_WIDTH(&video);
        branch->_sourceHeight = GST_VIDEO_INFO_HEIGHT(&video);
        branch->_updateSizeLocked();
    }
    return GST_PAD_PROBE_OK;
}

void GstSendBranch::_updateSizeLocked() {
    if (_sourceWidth <= 0 || _sourceHeight <= 0) {
        return;
    }
    const int width = scaledDimension(_sourceWidth, _scaleDownBy);
    const int height = scaledDimension(_sourceHeight, _scaleDownBy);
    if (width == _targetWidth && height == _targetHeight) {
        return;
    }
    _targetWidth = width;
    _targetHeight = height;
    _setTargetCaps();
}

void GstSendBranch::_setTargetCaps() {
    GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", nullptr);
    if (_targetWidth > 0) {
        gst_caps_set_simple(caps, "width", G_TYPE_INT, _targetWidth, "height", G_TYPE_INT, _targetHeight,
                            nullptr);
    }
    if (_frameRateN > 0) {
        gst_caps_set_simple(caps, "framerate", GST_TYPE_FRACTION, _frameRateN, _frameRateD, nullptr);
    }
    g_object_set(_sizeFilter, "caps", caps, nullptr);
    gst_caps_unref(caps);
}

void GstSendBranch::apply(const RtpEncodingParameters& encoding) {
    const int bitrate =
        encoding.maxBitrate && *encoding.maxBitrate > 0 ? *encoding.maxBitrate : _codec.defaultBitrate;
    _codec.setBitrate(_encoder, bitrate);
    if (_sizeFilter) {
        std::lock_guard lock(_sizeMutex);
        _scaleDownBy = validScale(encoding.scaleResolutionDownBy);
        _updateSizeLocked();
    }
    if (encoding.active == _active) {
        return;
    }
    _active = encoding.active;
    if (_active) {
        // The first frame after a pause is a key frame, so the receiver can
        // decode at once instead of waiting for its next request.
        requestKeyFrame();
    }
    g_object_set(_gate, "drop", !_active, nullptr);
}

void GstSendBranch::requestKeyFrame() {
    if (_codec.kind == "video") {
        // Arrives at the encoder's source pad as a receiver's request would.
        GstPtr<GstPad> pad(gst_element_get_static_pad(_encoder, "src"));
        gst_pad_send_event(pad.get(),
                           gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
        // A still screen sends nothing new: the latest picture is encoded
        // again now rather than at the source's next repeat.
        _frames->repeatLatest(_reader);
    }
}

} // namespace zib::rtc::gst
