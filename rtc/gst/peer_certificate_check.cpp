#include "rtc/gst/peer_certificate_check.h"

#include <algorithm>
#include <cstring>

namespace zib::rtc::gst {
namespace {

using Shared = std::shared_ptr<PeerCertificateCheck>;

gulong connectShared(gpointer instance, const char* signal, GCallback callback, Shared check) {
    return g_signal_connect_data(
        instance, signal, callback, new Shared(std::move(check)),
        [](gpointer data, GClosure*) { delete static_cast<Shared*>(data); }, GConnectFlags(0));
}

bool madeBy(GstElement* element, const char* factoryName) {
    GstElementFactory* factory = gst_element_get_factory(element);
    return factory != nullptr &&
           std::strcmp(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), factoryName) == 0;
}

// Decoders lose what arrives from the network, encoders what would leave.
void dropAllBuffers(GstElement* element, bool decoder) {
    GstPad* pad = gst_element_get_static_pad(element, decoder ? "sink" : "src");
    if (pad == nullptr) {
        return;
    }
    gst_pad_add_probe(
        pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_DROP; }, nullptr, nullptr);
    gst_object_unref(pad);
}

} // namespace

void PeerCertificateCheck::watch(GstElement* pipeline) {
    connectShared(pipeline, "deep-element-added", G_CALLBACK(onDeepElementAdded), shared_from_this());
}

void PeerCertificateCheck::setOnRejected(std::function<void(const std::string&)> handler) {
    std::lock_guard lock(_mutex);
    _onRejected = std::move(handler);
}

void PeerCertificateCheck::onDeepElementAdded(GstBin*, GstBin*, GstElement* element, gpointer data) {
    (*static_cast<Shared*>(data))->follow(element);
}

// webrtcbin puts the DTLS elements into their transport bins before it adds
// those bins, so a bin that arrives is searched for them too.
void PeerCertificateCheck::follow(GstElement* element) {
    followOne(element);
    if (!GST_IS_BIN(element)) {
        return;
    }
    GstIterator* children = gst_bin_iterate_recurse(GST_BIN(element));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(children, &item) == GST_ITERATOR_OK) {
        followOne(GST_ELEMENT(g_value_get_object(&item)));
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(children);
}

void PeerCertificateCheck::followOne(GstElement* element) {
    const bool decoder = madeBy(element, "dtlssrtpdec");
    if (!decoder && !madeBy(element, "dtlssrtpenc")) {
        return;
    }
    {
        std::lock_guard lock(_mutex);
        for (const auto& known : _elements) {
            GstElement* held = GST_ELEMENT(g_weak_ref_get(&known->ref));
            const bool same = held == element;
            if (held != nullptr) {
                gst_object_unref(held);
            }
            if (same) {
                return;
            }
        }
        _elements.push_back(std::make_unique<WeakElement>(element));
        _elements.back()->decoder = decoder;
    }
    if (decoder) {
        connectShared(element, "notify::peer-pem", G_CALLBACK(onPeerCertificate), shared_from_this());
    }
    if (state() == State::Rejected) {
        dropAllBuffers(element, decoder); // a transport created after the rejection gets nothing either
    }
}

void PeerCertificateCheck::onPeerCertificate(GObject* decoder, GParamSpec*, gpointer data) {
    gchar* pem = nullptr;
    g_object_get(decoder, "peer-pem", &pem, nullptr);
    (*static_cast<Shared*>(data))->check(pem != nullptr ? pem : "");
    g_free(pem);
}

void PeerCertificateCheck::check(const std::string& pem) {
    std::optional<std::string> mismatch;
    {
        std::lock_guard lock(_mutex);
        _peerCertificate = pem;
        mismatch = certificateMismatch(pem, _expected);
    }
    if (mismatch) {
        reject(*mismatch);
        return;
    }
    State pending = State::Pending;
    _state.compare_exchange_strong(pending, State::Verified);
}

void PeerCertificateCheck::expect(std::vector<DtlsFingerprint> fingerprints) {
    std::optional<std::string> mismatch;
    {
        std::lock_guard lock(_mutex);
        _expected = std::move(fingerprints);
        if (!_peerCertificate.empty()) {
            mismatch = certificateMismatch(_peerCertificate, _expected);
        }
    }
    if (mismatch) {
        reject(*mismatch);
    }
}

void PeerCertificateCheck::reject(const std::string& reason) {
    if (_state.exchange(State::Rejected) == State::Rejected) {
        return;
    }
    dropEverything();
    std::function<void(const std::string&)> handler;
    {
        std::lock_guard lock(_mutex);
        handler = _onRejected;
    }
    if (handler) {
        handler(reason);
    }
}

// Nothing more reaches the DTLS decoders from the network and nothing more
// leaves the encoders: the handshake cannot finish, no media or channel data
// flows either way.
void PeerCertificateCheck::dropEverything() {
    std::lock_guard lock(_mutex);
    for (const auto& known : _elements) {
        if (auto* element = GST_ELEMENT(g_weak_ref_get(&known->ref))) {
            dropAllBuffers(element, known->decoder);
            gst_object_unref(element);
        }
    }
}

} // namespace zib::rtc::gst
