/*
 * Receives one remote track in a bin of its own: RTP enters through the ghost pad, decodebin
 * decodes it, and a fakesink ends the chain. Pad probes do the real work on the streaming threads,
 * counting bytes at the entrance and storing frames or sound at the sink. The readers fetch the
 * stored data under _latestMutex, while the counters are atomics and need no lock. Picture
 * conversion is left to latestPicture(), so its cost falls on the caller and not on the stream.
 */
#include "rtc/gst/gst_receive_branch.h"

#include "rtc/gst/gst_runtime.h"

#include <gst/video/video.h>

namespace zib::rtc::gst {

namespace {

// Counted in samples; it equals one second only while the caps filter in the constructor forces
// 48000 Hz and one channel.
constexpr std::size_t kRecentSoundSamples = 48000;
// Limits how long latestPicture() waits for one conversion.
constexpr GstClockTime kConvertTimeout = 5 * GST_SECOND;

} // namespace

std::unique_ptr<ReceiveBranch> createReceiveBranch(const std::string& kind) {
    ensureInitialized();
    return std::make_unique<GstReceiveBranch>(kind);
}

// A new bin has a floating reference. Sinking it gives the branch a reference of its own, so the
// bin outlives its removal from a parent.
GstReceiveBranch::GstReceiveBranch(const std::string& kind)
    : _bin(GST_ELEMENT(gst_object_ref_sink(gst_bin_new(nullptr)))) {
    if (kind != "video" && kind != "audio") {
        throw RtcError("Unknown media kind: " + kind);
    }
    _decoder = makeElement("decodebin");
    _sink = makeElement("fakesink");
    // Nothing to pace against and nothing to preroll: take what arrives.
    g_object_set(_sink, "sync", FALSE, "async", FALSE, nullptr);
    gst_bin_add(GST_BIN(_bin.get()), _decoder);
    if (kind == "video") {
        // Video goes to the sink in whatever raw format the decoder produces.
        _head = _sink;
        gst_bin_add(GST_BIN(_bin.get()), _sink);
    } else {
        // Sound is converted on the way, because _onSound reads the buffers as 16-bit mono
        // samples.
        _head = makeElement("audioconvert");
        addAndLink(GST_BIN(_bin.get()),
                   {_head, makeElement("audioresample"),
                    makeCapsFilter("audio/x-raw,format=S16LE,layout=interleaved,rate=48000,channels=1"),
                    _sink});
    }
    // decodebin has no output pad until it has identified the stream, so the link to _head has to
    // wait for this signal.
    g_signal_connect(_decoder, "pad-added", G_CALLBACK(&GstReceiveBranch::_onDecodedPad), this);
    ghostPad(GST_BIN(_bin.get()), _decoder, "sink", "sink");
    GstPtr<GstPad> rtpPad(gst_element_get_static_pad(_decoder, "sink"));
    // This pad lies before the depayloader, so the byte count includes the RTP headers.
    gst_pad_add_probe(rtpPad.get(), GST_PAD_PROBE_TYPE_BUFFER, &GstReceiveBranch::_onRtp, this, nullptr);
    GstPtr<GstPad> pad(gst_element_get_static_pad(_sink, "sink"));
    _frameProbe = gst_pad_add_probe(
        pad.get(), GST_PAD_PROBE_TYPE_BUFFER,
        kind == "video" ? &GstReceiveBranch::_onFrame : &GstReceiveBranch::_onSound, this, nullptr);
}

GstReceiveBranch::~GstReceiveBranch() {
    // Must come first: the state change stops the streaming threads, whose callbacks hold a raw
    // pointer to this object.
    gst_element_set_state(_bin.get(), GST_STATE_NULL);
    // gst_object_get_parent returns a new reference, hence the unref below.
    if (GstObject* parent = gst_object_get_parent(GST_OBJECT(_bin.get()))) {
        gst_bin_remove(GST_BIN(parent), _bin.get());
        gst_object_unref(parent);
    }
    g_signal_handlers_disconnect_by_data(_decoder, this);
    GstPtr<GstPad> pad(gst_element_get_static_pad(_sink, "sink"));
    gst_pad_remove_probe(pad.get(), _frameProbe);
    if (_latestFrame) {
        gst_sample_unref(_latestFrame);
    }
}

// Called on a streaming thread once decodebin knows the stream's decoder.
void GstReceiveBranch::_onDecodedPad(GstElement*, GstPad* pad, gpointer self) {
    auto* branch = static_cast<GstReceiveBranch*>(self);
    GstPtr<GstPad> sinkPad(gst_element_get_static_pad(branch->_head, "sink"));
    // _head has a single sink pad, so once it is linked, further decoded pads are left
    // unconnected.
    if (!gst_pad_is_linked(sinkPad.get())) {
        gst_pad_link(pad, sinkPad.get());
    }
}

GstPadProbeReturn GstReceiveBranch::_onFrame(GstPad* pad, GstPadProbeInfo* info, gpointer self) {
    auto* branch = static_cast<GstReceiveBranch*>(self);
    GstCaps* caps = gst_pad_get_current_caps(pad);
    // The sample holds a reference to the buffer, which keeps the frame alive after the probe
    // returns without copying its pixels.
    GstSample* sample = gst_sample_new(GST_PAD_PROBE_INFO_BUFFER(info), caps, nullptr, nullptr);
    if (caps) {
        gst_caps_unref(caps);
    }
    {
        std::lock_guard lock(branch->_latestMutex);
        // After the swap, sample is the previous frame, or null the first time; it is released
        // outside the lock.
        std::swap(branch->_latestFrame, sample);
    }
    if (sample) {
        gst_sample_unref(sample);
    }
    branch->_decodedFrames.fetch_add(1);
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn GstReceiveBranch::_onRtp(GstPad*, GstPadProbeInfo* info, gpointer self) {
    static_cast<GstReceiveBranch*>(self)->_receivedBytes.fetch_add(
        gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info)));
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn GstReceiveBranch::_onSound(GstPad*, GstPadProbeInfo* info, gpointer self) {
    auto* branch = static_cast<GstReceiveBranch*>(self);
    GstMapInfo map;
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        const auto* samples = reinterpret_cast<const std::int16_t*>(map.data);
        const std::size_t count = map.size / sizeof(std::int16_t);
        std::lock_guard lock(branch->_latestMutex);
        branch->_recentSound.insert(branch->_recentSound.end(), samples, samples + count);
        auto& kept = branch->_recentSound;
        // Drops the oldest samples first: with 48000 kept and 960 arriving, the size is 48960 and
        // the first 960 go.
        if (kept.size() > kRecentSoundSamples) {
            kept.erase(kept.begin(),
                       kept.begin() + static_cast<std::ptrdiff_t>(kept.size() - kRecentSoundSamples));
        }
        gst_buffer_unmap(buffer, &map);
    }
    return GST_PAD_PROBE_OK;
}

std::pair<int, int> GstReceiveBranch::latestPictureSize() const {
    std::lock_guard lock(_latestMutex);
    GstCaps* caps = _latestFrame ? gst_sample_get_caps(_latestFrame) : nullptr;
    GstVideoInfo info;
    // No frame yet, or caps that do not describe raw video, gives 0 by 0.
    if (!caps || !gst_video_info_from_caps(&info, caps)) {
        return {0, 0};
    }
    return {GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info)};
}

DecodedPicture GstReceiveBranch::latestPicture() const {
    GstSample* sample = nullptr;
    {
        std::lock_guard lock(_latestMutex);
        if (_latestFrame) {
            // With its own reference, the slow conversion can run unlocked while _onFrame replaces
            // the latest frame.
            sample = gst_sample_ref(_latestFrame);
        }
    }
    DecodedPicture picture;
    if (!sample) {
        return picture;
    }
    // Decoders guess the matrix from the picture size (BT.709 for HD); WebRTC
    // senders of unsignalled colour, ours among them, use BT.601.
    GstCaps* decoded = gst_caps_copy(gst_sample_get_caps(sample));
    gst_caps_set_simple(decoded, "colorimetry", G_TYPE_STRING, GST_VIDEO_COLORIMETRY_BT601, nullptr);
    // Same buffer under new caps: only the colour label changes, not the pixels.
    GstSample* relabelled = gst_sample_new(gst_sample_get_buffer(sample), decoded, nullptr, nullptr);
    gst_caps_unref(decoded);
    gst_sample_unref(sample);
    GstCaps* rgb = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "RGB", nullptr);
    GstSample* converted = gst_video_convert_sample(relabelled, rgb, kConvertTimeout, nullptr);
    gst_caps_unref(rgb);
    gst_sample_unref(relabelled);
    GstVideoInfo info;
    GstVideoFrame frame;
    // If conversion or mapping fails, the picture is returned empty, as it is before the first
    // frame.
    if (converted && gst_video_info_from_caps(&info, gst_sample_get_caps(converted)) &&
        gst_video_frame_map(&frame, &info, gst_sample_get_buffer(converted), GST_MAP_READ)) {
        picture.width = GST_VIDEO_INFO_WIDTH(&info);
        picture.height = GST_VIDEO_INFO_HEIGHT(&info);
        const std::size_t row = static_cast<std::size_t>(picture.width) * 3;
        picture.rgb.resize(row * picture.height);
        const auto* data = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
        const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
        // Rows in the buffer may be padded, so they are copied one by one into a packed array. At
        // width 638 a row has 1914 bytes, while a stride aligned to 4 is 1916.
        for (int y = 0; y < picture.height; ++y) {
            std::copy_n(data + static_cast<std::size_t>(y) * stride, row, picture.rgb.begin() + y * row);
        }
        gst_video_frame_unmap(&frame);
    }
    if (converted) {
        gst_sample_unref(converted);
    }
    return picture;
}

std::vector<std::int16_t> GstReceiveBranch::recentSound() const {
    std::lock_guard lock(_latestMutex);
    // Returns a copy, oldest sample first, made while the lock keeps _onSound from changing the
    // deque.
    return {_recentSound.begin(), _recentSound.end()};
}

} // namespace zib::rtc::gst
