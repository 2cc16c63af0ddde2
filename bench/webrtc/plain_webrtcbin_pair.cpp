/*
 * Runs two webrtcbin elements, each in its own pipeline, and connects them inside the process
 * without any signalling server. The calling thread creates the channels and walks through offer
 * and answer, blocking on a promise at each step, while signal handlers pass candidates across and
 * collect the channels announced to the answerer. Both threads meet at a mutex-guarded count of
 * open channels, which connect() waits on. Message handlers should be set before connect(),
 * because the delivering threads read them without a lock.
 */
#include "bench/webrtc/plain_webrtcbin_pair.h"

#include <gst/sdp/sdp.h>

#include <stdexcept>

namespace {

// Blocks until webrtcbin replies. The returned structure still belongs to the promise, so it must
// be read before the promise is released.
GstStructure* awaitPromise(GstPromise* promise) {
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
        throw std::runtime_error("webrtcbin promise was not answered");
    }
    return const_cast<GstStructure*>(gst_promise_get_reply(promise));
}

// Asks for an offer or an answer and returns a description that the caller must free.
GstWebRTCSessionDescription* takeDescription(GstElement* webrtc, const char* signal) {
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(webrtc, signal, nullptr, promise);
    GstStructure* reply = awaitPromise(promise);
    GstWebRTCSessionDescription* description = nullptr;
    // The reply stores its result under a field named after the request: "offer" for
    // "create-offer", and "answer" for the other signal used here.
    const char* field = std::string(signal) == "create-offer" ? "offer" : "answer";
    // This gives the caller its own copy, which outlives the promise released on the next line.
    gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr);
    gst_promise_unref(promise);
    if (!description) {
        throw std::runtime_error(std::string(signal) + " gave no description");
    }
    return description;
}

// Waits for webrtcbin to finish with the description, so that the next negotiation step builds on
// it. Ownership stays with the caller, which lets connect() apply one offer to both peers.
void applyDescription(GstElement* webrtc, const char* signal, GstWebRTCSessionDescription* description) {
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(webrtc, signal, description, promise);
    gst_promise_wait(promise);
    gst_promise_unref(promise);
}

} // namespace

// g_object_get hands out a newly allocated string, which is freed here after copying. A null label
// becomes an empty string.
std::string channelLabel(GstWebRTCDataChannel* channel) {
    gchar* label = nullptr;
    g_object_get(channel, "label", &label, nullptr);
    std::string text = label ? label : "";
    g_free(label);
    return text;
}

PlainWebrtcbinPair::PlainWebrtcbinPair() {
    for (Peer* peer : {&_offerer, &_answerer}) {
        peer->pipeline = gst_pipeline_new(nullptr);
        peer->webrtc = gst_element_factory_make("webrtcbin", nullptr);
        if (!peer->webrtc) {
            throw std::runtime_error("webrtcbin is not installed");
        }
        g_object_set(peer->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
        // The bin takes over the element's floating reference, so the destructor releases only the
        // pipeline.
        gst_bin_add(GST_BIN(peer->pipeline), peer->webrtc);
        // Connected before the pipeline starts, so that no candidate is missed.
        g_signal_connect(peer->webrtc, "on-ice-candidate", G_CALLBACK(onIceCandidate), this);
        gst_element_set_state(peer->pipeline, GST_STATE_PLAYING);
    }
    // Only the answerer needs this signal, since the offerer creates the channels and already has
    // their pointers.
    g_signal_connect(_answerer.webrtc, "on-data-channel", G_CALLBACK(onDataChannel), this);
}

PlainWebrtcbinPair::~PlainWebrtcbinPair() {
    for (Peer* peer : {&_offerer, &_answerer}) {
        for (auto* channel : peer->channels) {
            // Handlers go first, because they carry a pointer to this object. The reference
            // released next was returned on creation for the offerer's channels and taken in
            // onDataChannel() for the answerer's.
            g_signal_handlers_disconnect_by_data(channel, this);
            gst_object_unref(channel);
        }
        g_signal_handlers_disconnect_by_data(peer->webrtc, this);
        // GStreamer requires an element to be in the NULL state before its last reference is
        // dropped.
        gst_element_set_state(peer->pipeline, GST_STATE_NULL);
        gst_object_unref(peer->pipeline);
    }
}

// Meant to be called once per pair, since the count of open channels is not reset. Throws if a
// channel cannot be created or if they are not all open within 60 seconds of waiting.
std::chrono::nanoseconds PlainWebrtcbinPair::connect(const std::vector<ChannelSpec>& channels) {
    for (const auto& spec : channels) {
        GstStructure* options = gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, spec.ordered, "protocol",
                                                  G_TYPE_STRING, "sctp", nullptr);
        // A negative value leaves the option out, and the channel is then reliable.
        if (spec.maxRetransmits >= 0) {
            gst_structure_set(options, "max-retransmits", G_TYPE_INT, spec.maxRetransmits, nullptr);
        }
        GstWebRTCDataChannel* channel = nullptr;
        g_signal_emit_by_name(_offerer.webrtc, "create-data-channel", spec.label.c_str(), options, &channel);
        gst_structure_free(options);
        if (!channel) {
            throw std::runtime_error("cannot create channel " + spec.label);
        }
        _offerer.channels.push_back(channel);
        // The swapped form passes the pair as the first argument, which is why the lambda takes it
        // and not the channel.
        g_signal_connect_swapped(channel, "on-open",
                                 G_CALLBACK(+[](PlainWebrtcbinPair* pair) { pair->channelOpened(); }), this);
        watch(channel);
    }
    const auto start = std::chrono::steady_clock::now();
    GstWebRTCSessionDescription* offer = takeDescription(_offerer.webrtc, "create-offer");
    // Each side sets its own description before the other receives it, and the answerer needs the
    // offer before it can create an answer.
    applyDescription(_offerer.webrtc, "set-local-description", offer);
    applyDescription(_answerer.webrtc, "set-remote-description", offer);
    GstWebRTCSessionDescription* answer = takeDescription(_answerer.webrtc, "create-answer");
    applyDescription(_answerer.webrtc, "set-local-description", answer);
    applyDescription(_offerer.webrtc, "set-remote-description", answer);
    gst_webrtc_session_description_free(offer);
    gst_webrtc_session_description_free(answer);

    std::unique_lock lock(_mutex);
    // Every channel is counted twice, once when it opens at the offerer and once when it is
    // announced to the answerer, so three channels need 6.
    const int wanted = static_cast<int>(channels.size()) * 2;
    if (!_changed.wait_for(lock, std::chrono::seconds(60), [&] { return _open >= wanted; })) {
        throw std::runtime_error("channels did not open");
    }
    return std::chrono::steady_clock::now() - start;
}

// Returns null for an unknown label. The pointer is borrowed: the pair keeps the reference.
GstWebRTCDataChannel* PlainWebrtcbinPair::offererChannel(const std::string& label) const {
    for (auto* channel : _offerer.channels) {
        if (label == channelLabel(channel)) {
            return channel;
        }
    }
    return nullptr;
}

// The list is read without the lock, so call this after connect() has returned, when every
// announced channel is in it.
GstWebRTCDataChannel* PlainWebrtcbinPair::answererChannel(const std::string& label) const {
    for (auto* channel : _answerer.channels) {
        if (label == channelLabel(channel)) {
            return channel;
        }
    }
    return nullptr;
}

PlainWebrtcbinPair::Peer* PlainWebrtcbinPair::other(GstElement* webrtc) {
    return webrtc == _offerer.webrtc ? &_answerer : &_offerer;
}

void PlainWebrtcbinPair::onIceCandidate(GstElement* webrtc, guint mline, gchar* candidate, gpointer self) {
    // Runs on a webrtcbin thread and gives the candidate straight to the opposite peer.
    auto* pair = static_cast<PlainWebrtcbinPair*>(self);
    g_signal_emit_by_name(pair->other(webrtc)->webrtc, "add-ice-candidate", mline, candidate);
}

void PlainWebrtcbinPair::onDataChannel(GstElement*, GstWebRTCDataChannel* channel, gpointer self) {
    auto* pair = static_cast<PlainWebrtcbinPair*>(self);
    {
        std::lock_guard lock(pair->_mutex);
        // Takes a reference of its own so that the channel outlives this signal.
        pair->_answerer.channels.push_back(GST_WEBRTC_DATA_CHANNEL(gst_object_ref(channel)));
    }
    // The channel is stored and watched before it is counted. Once connect() returns, it can be
    // looked up and its messages reach the handlers.
    pair->watch(channel);
    pair->channelOpened(); // announced channels arrive open
}

void PlainWebrtcbinPair::watch(GstWebRTCDataChannel* channel) {
    // The unary plus turns each captureless lambda into the plain function pointer that G_CALLBACK
    // needs; the pair arrives as the last argument. Messages are dropped while no handler is set.
    g_signal_connect(channel, "on-message-data",
                     G_CALLBACK(+[](GstWebRTCDataChannel* c, GBytes* data, PlainWebrtcbinPair* pair) {
                         if (pair->_onBinary) {
                             pair->_onBinary(c, data);
                         }
                     }),
                     this);
    g_signal_connect(channel, "on-message-string",
                     G_CALLBACK(+[](GstWebRTCDataChannel* c, const gchar* text, PlainWebrtcbinPair* pair) {
                         if (pair->_onText) {
                             pair->_onText(c, text);
                         }
                     }),
                     this);
}

// Called from webrtcbin's threads for either side; the lock pairs with the wait in connect().
void PlainWebrtcbinPair::channelOpened() {
    std::lock_guard lock(_mutex);
    ++_open;
    _changed.notify_all();
}
