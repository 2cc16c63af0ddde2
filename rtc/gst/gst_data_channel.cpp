/*
 * Carries a webrtcbin data channel's signals to the main thread and applies the channel's rules
 * there. Signal callbacks copy what they receive and post it; the deliver methods then drop
 * whatever the closed flags or the certificate check forbid before calling a handler. Sends and
 * the reported state go through the same conditions, so an owner sees an unverified channel as
 * still connecting. Closing can begin here or with the connection's end, and the last reported
 * state keeps a handler from hearing the same state twice in a row.
 */
#include "rtc/gst/gst_data_channel.h"

#include "rtc/gst/weak_signal.h"

namespace zib::rtc::gst {
namespace {

DataChannelState toDataChannelState(GstWebRTCDataChannelState state) {
    switch (state) {
    case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN:
        return DataChannelState::Open;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING:
        return DataChannelState::Closing;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED:
        return DataChannelState::Closed;
    // The remaining values all mean the channel is not open yet.
    default:
        return DataChannelState::Connecting;
    }
}

// Takes over the error: the message is copied before the error is freed, and a null error gets a
// general text.
[[noreturn]] void throwSendError(GError* error) {
    std::string message = error != nullptr ? error->message : "the data channel refused the message";
    g_clear_error(&error);
    throw RtcError(message);
}

} // namespace

std::shared_ptr<GstDataChannel> GstDataChannel::wrap(GstWebRTCDataChannel* channel,
                                                     std::shared_ptr<const PeerCertificateCheck> peer) {
    std::shared_ptr<GstDataChannel> wrapped(new GstDataChannel(channel, std::move(peer)));
    // Signals are connected after construction because weak_from_this() is empty until a
    // shared_ptr owns the object.
    wrapped->connectSignals();
    return wrapped;
}

GstDataChannel::GstDataChannel(GstWebRTCDataChannel* channel,
                               std::shared_ptr<const PeerCertificateCheck> peer)
    : _channel(static_cast<GstWebRTCDataChannel*>(g_object_ref(channel)))
    , _peer(std::move(peer)) {}

GstDataChannel::~GstDataChannel() {
    // The handlers go before the reference is released, while _channel is still certain to exist.
    for (gulong id : _signalIds) {
        g_signal_handler_disconnect(_channel, id);
    }
    g_object_unref(_channel);
}

void GstDataChannel::connectSignals() {
    _signalIds.push_back(
        connectWeak(_channel, "notify::ready-state", G_CALLBACK(onReadyState), weak_from_this()));
    _signalIds.push_back(
        connectWeak(_channel, "on-message-string", G_CALLBACK(onMessageString), weak_from_this()));
    _signalIds.push_back(
        connectWeak(_channel, "on-message-data", G_CALLBACK(onMessageData), weak_from_this()));
}

void GstDataChannel::onReadyState(GObject* object, GParamSpec*, gpointer data) {
    GstWebRTCDataChannelState state{};
    // The state is read at the signal, not at delivery, so a change that is quickly followed by
    // another is still posted with its own value.
    g_object_get(object, "ready-state", &state, nullptr);
    postWeak<GstDataChannel>(
        data, [state = toDataChannelState(state)](GstDataChannel& self) { self.deliverState(state); });
}

void GstDataChannel::onMessageString(GstWebRTCDataChannel*, gchar* text, gpointer data) {
    DataChannelMessage message;
    // The signal's text is valid only during the callback, so the message holds a copy; null
    // becomes an empty text.
    message.text = text != nullptr ? text : "";
    postWeak<GstDataChannel>(
        data, [message = std::move(message)](GstDataChannel& self) { self.deliverMessage(message); });
}

void GstDataChannel::onMessageData(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
    DataChannelMessage message;
    message.isBinary = true;
    // Null bytes still produce a message, binary and empty.
    if (bytes != nullptr) {
        gsize size = 0;
        const auto* begin = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size));
        message.binary.assign(begin, begin + size);
    }
    postWeak<GstDataChannel>(
        data, [message = std::move(message)](GstDataChannel& self) { self.deliverMessage(message); });
}

void GstDataChannel::deliverState(DataChannelState state) {
    if (_connectionClosed && state != DataChannelState::Closed) {
        return; // a late report from before the connection stopped
    }
    // Returning before _reportedState is set matters: the opening stays unreported, so
    // reportCurrentState() can deliver it once the peer is verified.
    if (state == DataChannelState::Open && !_peer->verified()) {
        return; // opened with a peer that did not prove its certificate
    }
    if (_reportedState == state) {
        return;
    }
    _reportedState = state;
    // Calls a copy, so a handler may replace or detach itself while it runs. The state is recorded
    // first, so a nested report of the same state is ignored.
    if (auto handler = _onStateChange) {
        handler(state);
    }
}

void GstDataChannel::deliverMessage(const DataChannelMessage& message) {
    if (_connectionClosed || _closeStarted || !_peer->verified()) {
        return;
    }
    if (auto handler = _onMessage) {
        handler(message);
    }
}

void GstDataChannel::reportCurrentState() {
    auto current = state();
    // Connecting is where a channel begins, so it is not worth a report. An open channel with an
    // unverified peer also reads as Connecting and stays silent here.
    if (current != DataChannelState::Connecting) {
        deliverState(current);
    }
}

void GstDataChannel::markClosed() {
    // The exchange makes repeated calls harmless. The flag is set before the report, which passes
    // the filter in deliverState() because its state is Closed.
    if (_connectionClosed.exchange(true)) {
        return;
    }
    deliverState(DataChannelState::Closed);
}

std::string GstDataChannel::label() const {
    gchar* value = nullptr;
    g_object_get(_channel, "label", &value, nullptr);
    std::string result = value != nullptr ? value : "";
    g_free(value);
    return result;
}

std::string GstDataChannel::protocol() const {
    gchar* value = nullptr;
    g_object_get(_channel, "protocol", &value, nullptr);
    std::string result = value != nullptr ? value : "";
    g_free(value);
    return result;
}

bool GstDataChannel::ordered() const {
    gboolean value = TRUE;
    g_object_get(_channel, "ordered", &value, nullptr);
    return value != FALSE;
}

std::optional<int> GstDataChannel::maxRetransmits() const {
    gint value = -1;
    g_object_get(_channel, "max-retransmits", &value, nullptr);
    // A negative value means no limit was set; 0 is a real limit and is kept.
    return value >= 0 ? std::optional<int>(value) : std::nullopt;
}

DataChannelState GstDataChannel::gstState() const {
    GstWebRTCDataChannelState value{};
    g_object_get(_channel, "ready-state", &value, nullptr);
    return toDataChannelState(value);
}

// Checked in order of strength: the connection's end wins over everything, then a close started
// here hides a channel that still reads open, and last an open channel with an unverified peer is
// shown as Connecting.
DataChannelState GstDataChannel::state() const {
    if (_connectionClosed) {
        return DataChannelState::Closed;
    }
    const auto current = gstState();
    if (_closeStarted && current != DataChannelState::Closed) {
        return DataChannelState::Closing;
    }
    return current == DataChannelState::Open && !_peer->verified() ? DataChannelState::Connecting : current;
}

std::uint64_t GstDataChannel::bufferedAmount() const {
    guint64 value = 0;
    g_object_get(_channel, "buffered-amount", &value, nullptr);
    return value;
}

// Guards both send methods. The closed test comes first, so a closed channel gives that reason
// even when the peer was never verified.
void GstDataChannel::requireVerifiedPeer() const {
    if (_connectionClosed || _closeStarted) {
        throw RtcError("the data channel is closed");
    }
    if (!_peer->verified()) {
        throw RtcError("the data channel's peer has not proven its certificate");
    }
}

void GstDataChannel::send(const std::string& text) {
    requireVerifiedPeer();
    GError* error = nullptr;
    if (!gst_webrtc_data_channel_send_string_full(_channel, text.c_str(), &error)) {
        throwSendError(error);
    }
}

void GstDataChannel::sendBinary(const Bytes& bytes) {
    requireVerifiedPeer();
    // g_bytes_new copies the data. The copy is released right after the call, before a failure can
    // throw.
    GBytes* data = g_bytes_new(bytes.data(), bytes.size());
    GError* error = nullptr;
    const bool sent = gst_webrtc_data_channel_send_data_full(_channel, data, &error);
    g_bytes_unref(data);
    if (!sent) {
        throwSendError(error);
    }
}

Future<void> GstDataChannel::close() {
    // Read before _closeStarted is set: afterwards state() would answer Closing and the Connecting
    // branch below could not be taken.
    const auto current = state();
    if (current == DataChannelState::Closed || _closeStarted) {
        return Future<void>::completed();
    }
    _closeStarted = true;
    // As a browser's close(): the channel stops delivering at once and the
    // close is done once it has been started. The peer's acknowledgement
    // (or the connection's end) reports Closed later; a peer that has gone
    // away never acknowledges, and nobody waits for it.
    gst_webrtc_data_channel_close(_channel);
    if (current == DataChannelState::Connecting) {
        // A channel that never opened has no stream to reset: it is closed
        // at once and nothing will report it.
        markClosed();
    } else {
        // Reported at once instead of waiting for the signal; if that arrives later with the same
        // state, it is dropped as a repeat.
        deliverState(DataChannelState::Closing);
    }
    return Future<void>::completed();
}

void GstDataChannel::setOnMessage(MessageHandler handler) {
    _onMessage = std::move(handler);
}

void GstDataChannel::setOnStateChange(StateHandler handler) {
    _onStateChange = std::move(handler);
}

} // namespace zib::rtc::gst
