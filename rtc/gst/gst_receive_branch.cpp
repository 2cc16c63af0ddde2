#include "rtc/gst/gst_receive_branch.h"

#include "rtc/gst/gst_runtime.h"

namespace zib::rtc::gst {

std::unique_ptr<ReceiveBranch> createReceiveBranch(const std::string& kind) {
    ensureInitialized();
    return std::make_unique<GstReceiveBranch>(kind);
}

GstReceiveBranch::GstReceiveBranch(const std::string& kind)
    : _bin(GST_ELEMENT(gst_object_ref_sink(gst_bin_new(nullptr)))) {
    if (kind != "video" && kind != "audio") {
        throw RtcError("Unknown media kind: " + kind);
    }
    _decoder = makeElement("decodebin");
    _sink = makeElement("fakesink");
    // Nothing to pace against and nothing to preroll: take what arrives.
    g_object_set(_sink, "sync", FALSE, "async", FALSE, nullptr);
    gst_bin_add_many(GST_BIN(_bin.get()), _decoder, _sink, nullptr);
    g_signal_connect(_decoder, "pad-added", G_CALLBACK(&GstReceiveBranch::_onDecodedPad), this);
    ghostPad(GST_BIN(_bin.get()), _decoder, "sink", "sink");
    if (kind == "video") {
        GstPtr<GstPad> pad(gst_element_get_static_pad(_sink, "sink"));
        _frameProbe = gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, &GstReceiveBranch::_onFrame,
                                        this, nullptr);
    }
}

GstReceiveBranch::~GstReceiveBranch() {
    gst_element_set_state(_bin.get(), GST_STATE_NULL);
    if (GstObject* parent = gst_object_get_parent(GST_OBJECT(_bin.get()))) {
        gst_bin_remove(GST_BIN(parent), _bin.get());
        gst_object_unref(parent);
    }
    g_signal_handlers_disconnect_by_data(_decoder, this);
    if (_frameProbe) {
        GstPtr<GstPad> pad(gst_element_get_static_pad(_sink, "sink"));
        gst_pad_remove_probe(pad.get(), _frameProbe);
    }
}

// Called on a streaming thread once decodebin knows the stream's decoder.
void GstReceiveBranch::_onDecodedPad(GstElement*, GstPad* pad, gpointer self) {
    auto* branch = static_cast<GstReceiveBranch*>(self);
    GstPtr<GstPad> sinkPad(gst_element_get_static_pad(branch->_sink, "sink"));
    if (!gst_pad_is_linked(sinkPad.get())) {
        gst_pad_link(pad, sinkPad.get());
    }
}

GstPadProbeReturn GstReceiveBranch::_onFrame(GstPad*, GstPadProbeInfo*, gpointer self) {
    static_cast<GstReceiveBranch*>(self)->_decodedFrames.fetch_add(1);
    return GST_PAD_PROBE_OK;
}

} // namespace zib::rtc::gst
