/*
 * Holds a track's encoding parameters and passes them to an encoder branch that exists only once
 * startSending has succeeded. Parameters set before that are kept and applied when the branch
 * starts; later ones reach it at once. Exactly one encoding is held from construction on, so the
 * code reads the front one without a check.
 */
#include "rtc/gst/gst_rtp_sender.h"

#include <cstring>

namespace zib::rtc::gst {
namespace {

// Finds the payloader by its class metadata, at any depth in the bin, so the codec's element name
// need not be known here. An element without an ssrc property is left alone.
void setPayloaderSsrc(GstElement* bin, guint ssrc) {
    GstIterator* elements = gst_bin_iterate_recurse(GST_BIN(bin));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(elements, &item) == GST_ITERATOR_OK) {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        const gchar* klass = gst_element_get_metadata(element, GST_ELEMENT_METADATA_KLASS);
        if (klass != nullptr && std::strstr(klass, "Payloader") != nullptr &&
            g_object_class_find_property(G_OBJECT_GET_CLASS(element), "ssrc") != nullptr) {
            g_object_set(element, "ssrc", ssrc, nullptr);
        }
        // Drops the element reference the iterator put in item, which can then take the next one.
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(elements);
}

} // namespace

GstRtpSender::GstRtpSender(std::shared_ptr<MediaStreamTrack> track, GstMediaTrack& mediaTrack,
                           GstPad* sinkPad)
    : _track(std::move(track))
    , _mediaTrack(mediaTrack)
    , _sinkPad(GST_PAD(gst_object_ref(sinkPad)))
    , _parameters{{RtpEncodingParameters{}}} {}

GstRtpSender::~GstRtpSender() {
    gst_object_unref(_sinkPad);
}

// Bad values throw from the call itself, not through the Future, and before anything is stored, so
// the previous parameters stay in force.
Future<void> GstRtpSender::setParameters(RtpParameters parameters) {
    if (parameters.encodings.size() != 1) {
        throw RtcError("a sender has exactly one encoding");
    }
    const auto& encoding = parameters.encodings.front();
    if (encoding.maxBitrate && *encoding.maxBitrate <= 0) {
        throw RtcError("maxBitrate must be positive");
    }
    // Negated so that NaN is refused too: NaN >= 1.0 is false, so it throws just as 0.5 does,
    // while 2.0 passes.
    if (encoding.scaleResolutionDownBy && !(*encoding.scaleResolutionDownBy >= 1.0)) {
        throw RtcError("scaleResolutionDownBy must be at least 1.0");
    }
    _parameters = std::move(parameters);
    if (_branch) {
        _branch->apply(_parameters.encodings.front());
    }
    return Future<void>::completed();
}

void GstRtpSender::requestKeyFrame() {
    if (_branch) {
        _branch->requestKeyFrame();
    }
}

// The branch stays local until the last step: a throw on the way destroys it and leaves _branch as
// it was.
void GstRtpSender::startSending(GstElement* pipeline, const RtpCodecCapability& codec, int payloadType,
                                guint ssrc) {
    auto branch = createSendBranch(_mediaTrack, codec, payloadType);
    GstElement* bin = branch->bin();
    // Set before the bin starts, so the first packet already carries the announced ssrc.
    setPayloaderSsrc(bin, ssrc);
    // Pads link only when their elements share a parent, so the bin must join the pipeline before
    // the link below.
    if (!gst_bin_add(GST_BIN(pipeline), bin)) {
        throw RtcError("cannot add the encoder branch to the pipeline");
    }
    GstPad* src = gst_element_get_static_pad(bin, "src");
    // A missing src pad counts as a refused link, so both failures share one cleanup. The link
    // also fails when the sink pad is already fed by an earlier branch.
    const GstPadLinkReturn linked = src != nullptr ? gst_pad_link(src, _sinkPad) : GST_PAD_LINK_REFUSED;
    if (src != nullptr) {
        gst_object_unref(src);
    }
    if (linked != GST_PAD_LINK_OK) {
        gst_bin_remove(GST_BIN(pipeline), bin);
        throw RtcError("cannot link the encoder branch to the connection");
    }
    // A bin added to a running pipeline does not start by itself; it has to be brought to the
    // parent's state.
    gst_element_sync_state_with_parent(bin);
    branch->apply(_parameters.encodings.front());
    _branch = std::move(branch);
}

} // namespace zib::rtc::gst
