#include "rtc/gst/transport_end_watch.h"

#include "rtc/gst/weak_signal.h"

#include <gst/webrtc/webrtc.h>

namespace zib::rtc::gst {

TransportEndWatch::TransportEndWatch(Ended ended)
    : _ended(std::move(ended)) {}

TransportEndWatch::~TransportEndWatch() {
    stop();
}

void TransportEndWatch::watch(GstElement* webrtc) {
    _webrtc = webrtc;
    {
        std::lock_guard lock(_mutex);
        _handlers.emplace_back(G_OBJECT(g_object_ref(webrtc)),
                               connectWeak(webrtc, "notify::sctp-transport", G_CALLBACK(onSctpTransport),
                                           weak_from_this()));
    }
    GObject* sctp = nullptr;
    g_object_get(webrtc, "sctp-transport", &sctp, nullptr);
    if (sctp != nullptr) {
        follow(sctp);
        g_object_unref(sctp);
    }
}

void TransportEndWatch::stop() {
    std::vector<std::pair<GObject*, gulong>> handlers;
    {
        std::lock_guard lock(_mutex);
        _stopped = true;
        handlers = std::exchange(_handlers, {});
    }
    for (auto [object, id] : handlers) {
        g_signal_handler_disconnect(object, id);
        g_object_unref(object);
    }
}

void TransportEndWatch::onSctpTransport(GObject* webrtc, GParamSpec*, gpointer data) {
    auto self = static_cast<std::weak_ptr<TransportEndWatch>*>(data)->lock();
    GObject* sctp = nullptr;
    g_object_get(webrtc, "sctp-transport", &sctp, nullptr);
    if (self && sctp != nullptr) {
        self->follow(sctp);
    }
    if (sctp != nullptr) {
        g_object_unref(sctp);
    }
}

// The SCTP transport and the DTLS transport under it; webrtcbin makes one
// for the whole bundle.
void TransportEndWatch::follow(GObject* sctpTransport) {
    if (_following.exchange(true)) {
        return;
    }
    GObject* dtls = nullptr;
    g_object_get(sctpTransport, "transport", &dtls, nullptr);
    std::lock_guard lock(_mutex);
    if (_stopped) {
        if (dtls != nullptr) {
            g_object_unref(dtls);
        }
        return;
    }
    _handlers.emplace_back(
        G_OBJECT(g_object_ref(sctpTransport)),
        connectWeak(sctpTransport, "notify::state", G_CALLBACK(onSctpState), weak_from_this()));
    if (dtls != nullptr) {
        _handlers.emplace_back(dtls, connectWeak(dtls, "notify::state", G_CALLBACK(onDtlsState), weak_from_this()));
    }
}

void TransportEndWatch::onSctpState(GObject* transport, GParamSpec*, gpointer data) {
    auto self = static_cast<std::weak_ptr<TransportEndWatch>*>(data)->lock();
    if (!self) {
        return;
    }
    GstWebRTCSCTPTransportState state{};
    g_object_get(transport, "state", &state, nullptr);
    if (state == GST_WEBRTC_SCTP_TRANSPORT_STATE_CONNECTED) {
        self->_sctpConnected = true;
    } else if (state == GST_WEBRTC_SCTP_TRANSPORT_STATE_CLOSED && self->_sctpConnected) {
        self->end(PeerConnectionState::Closed, "the peer closed the data channels' association");
    }
}

void TransportEndWatch::onDtlsState(GObject* transport, GParamSpec*, gpointer data) {
    auto self = static_cast<std::weak_ptr<TransportEndWatch>*>(data)->lock();
    if (!self) {
        return;
    }
    GstWebRTCDTLSTransportState state{};
    g_object_get(transport, "state", &state, nullptr);
    if (state == GST_WEBRTC_DTLS_TRANSPORT_STATE_CONNECTED) {
        self->_dtlsConnected = true;
    } else if (state == GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED && self->_dtlsConnected) {
        self->end(PeerConnectionState::Closed, "the peer closed its DTLS session");
    } else if (state == GST_WEBRTC_DTLS_TRANSPORT_STATE_FAILED) {
        self->end(PeerConnectionState::Failed, "the DTLS session failed");
    }
}

bool TransportEndWatch::onBusMessage(GstMessage* message) {
    if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_ERROR || _webrtc == nullptr ||
        !gst_object_has_as_ancestor(GST_MESSAGE_SRC(message), GST_OBJECT(_webrtc))) {
        return false;
    }
    GError* error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    std::string why = std::string(GST_OBJECT_NAME(GST_MESSAGE_SRC(message))) + ": " +
                      (error != nullptr ? error->message : "error");
    g_clear_error(&error);
    end(PeerConnectionState::Failed, why);
    return true;
}

void TransportEndWatch::end(PeerConnectionState state, const std::string& why) {
    {
        std::lock_guard lock(_mutex);
        if (_stopped) {
            return;
        }
    }
    if (!_fired.exchange(true)) {
        _ended(state, why);
    }
}

} // namespace zib::rtc::gst
