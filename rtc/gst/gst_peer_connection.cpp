/*
 * Runs one peer connection on a webrtcbin element inside a pipeline of its own. Signal and bus
 * handlers run on GStreamer's threads: they do there what cannot wait, such as linking a new
 * stream or wrapping a channel, and post the report to the main thread, where the owner's handlers
 * are called. Those threads reach the channels and receive branches through the shared Streaming
 * object, under its mutex, and the connection itself only through weak pointers. Descriptions are
 * applied through promises, and an applied answer starts the senders. A connection ends by
 * close(), by a rejected certificate or by the peer.
 */
#include "rtc/gst/gst_peer_connection.h"

#include "rtc/gst/ice_consent.h"
#include "rtc/gst/ice_server_urls.h"
#include "rtc/gst/sdp_media_lines.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace zib::rtc::gst {

// User data of the webrtcbin signal handlers, one per connected signal and deleted with its
// closure. The connection is held weakly so that a handler cannot keep it alive; the streaming
// state and the certificate check are shared, so they can be used on a streaming thread even while
// the connection goes away.
struct GstPeerConnection::SignalContext {
    std::weak_ptr<GstPeerConnection> connection;
    std::shared_ptr<Streaming> streaming;
    std::shared_ptr<const PeerCertificateCheck> certificateCheck;

    // Runs fn(connection) on the main thread if the connection still exists.
    template <typename F>
    void post(F fn) const {
        // Captures a copy of the weak pointer, not this: disconnecting the signal may delete the
        // context before the main thread gets to the call.
        postToMainThread([connection = connection, fn = std::move(fn)]() mutable {
            // The locked pointer also keeps the connection alive while fn runs, even if an owner's
            // handler drops the last other reference.
            if (auto self = connection.lock()) {
                fn(*self);
            }
        });
    }
};

namespace {

PeerConnectionState toPeerConnectionState(GstWebRTCPeerConnectionState state) {
    switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
        return PeerConnectionState::New;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
        return PeerConnectionState::Connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
        return PeerConnectionState::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
        return PeerConnectionState::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
        return PeerConnectionState::Failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
        return PeerConnectionState::Closed;
    }
    // A value outside the listed ones leaves the switch and reads as New; the two converters below
    // do the same.
    return PeerConnectionState::New;
}

IceConnectionState toIceConnectionState(GstWebRTCICEConnectionState state) {
    switch (state) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_NEW:
        return IceConnectionState::New;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING:
        return IceConnectionState::Checking;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED:
        return IceConnectionState::Connected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED:
        return IceConnectionState::Completed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED:
        return IceConnectionState::Failed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED:
        return IceConnectionState::Disconnected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED:
        return IceConnectionState::Closed;
    }
    return IceConnectionState::New;
}

IceGatheringState toIceGatheringState(GstWebRTCICEGatheringState state) {
    switch (state) {
    case GST_WEBRTC_ICE_GATHERING_STATE_NEW:
        return IceGatheringState::New;
    case GST_WEBRTC_ICE_GATHERING_STATE_GATHERING:
        return IceGatheringState::Gathering;
    case GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE:
        return IceGatheringState::Complete;
    }
    return IceGatheringState::New;
}

// Silence is polled, so a peer gone quiet is noticed up to about a second after the limit has
// passed.
constexpr std::chrono::seconds kSilenceCheckInterval{1};
// Time between close() and the teardown of the pipeline. It is measured by a Qt timer, so the
// thread calling close() needs a running event loop; without one the timer would not fire and its
// lambda would keep the connection alive.
constexpr std::chrono::milliseconds kCloseLinger{200};

std::exception_ptr rtcError(const std::string& message) {
    return std::make_exception_ptr(RtcError(message));
}

// A GstPromise whose answer goes to onReply on the thread that answers it:
// the reply (may be null) and, when the operation failed, its error text.
using PromiseReply = std::function<void(const GstStructure* reply, const char* error)>;

// The callback moves to the heap and is deleted together with the promise. The reply and the error
// text are only lent to onReply: it must copy what it wants to use after returning. The caller
// owns the returned reference.
GstPromise* newPromise(PromiseReply onReply) {
    return gst_promise_new_with_change_func(
        [](GstPromise* promise, gpointer data) {
            auto& onReply = *static_cast<PromiseReply*>(data);
            // Does not block here, because the change function runs once the promise has left its
            // pending state. Interrupted and expired promises carry no answer and are reported as
            // errors.
            if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
                onReply(nullptr, "the operation was interrupted (connection closed)");
                return;
            }
            const GstStructure* reply = gst_promise_get_reply(promise);
            // webrtcbin also answers a failed operation with a reply, so being replied to is not
            // yet success: an "error" field tells the two apart.
            if (reply != nullptr && gst_structure_has_field(reply, "error")) {
                GError* error = nullptr;
                gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
                onReply(reply, error != nullptr ? error->message : "the operation failed");
                // The structure handed out a copy of the error, so it is freed here, after onReply
                // has used its message.
                g_clear_error(&error);
                return;
            }
            onReply(reply, nullptr);
        },
        new PromiseReply(std::move(onReply)), [](gpointer data) { delete static_cast<PromiseReply*>(data); });
}

std::optional<GstWebRTCSDPType> sdpTypeOf(const std::string& type) {
    if (type == "offer") {
        return GST_WEBRTC_SDP_TYPE_OFFER;
    }
    if (type == "answer") {
        return GST_WEBRTC_SDP_TYPE_ANSWER;
    }
    if (type == "pranswer") {
        return GST_WEBRTC_SDP_TYPE_PRANSWER;
    }
    if (type == "rollback") {
        return GST_WEBRTC_SDP_TYPE_ROLLBACK;
    }
    // The match is exact, so "Offer" is as unknown as an empty type; setDescription() then fails
    // its future without touching webrtcbin.
    return std::nullopt;
}

// The mid of an m-line in webrtcbin's description property ("local-description"
// or "remote-description"), or the m-line of a mid.
GstWebRTCSessionDescription* descriptionOf(GstElement* webrtc, const char* property) {
    // Stays null while no such description is set. Otherwise the property read yields a copy that
    // the caller must free.
    GstWebRTCSessionDescription* description = nullptr;
    g_object_get(webrtc, property, &description, nullptr);
    return description;
}

std::optional<std::string> midFromDescription(GstElement* webrtc, const char* property, unsigned mline) {
    GstWebRTCSessionDescription* description = descriptionOf(webrtc, property);
    if (description == nullptr) {
        return std::nullopt;
    }
    // Read before the free below, because the SDP message belongs to the description.
    auto mid = midOfMLine(*description->sdp, mline);
    gst_webrtc_session_description_free(description);
    return mid;
}

std::optional<unsigned> mLineFromDescription(GstElement* webrtc, const char* property,
                                             const std::string& mid) {
    GstWebRTCSessionDescription* description = descriptionOf(webrtc, property);
    if (description == nullptr) {
        return std::nullopt;
    }
    auto mline = mLineOfMid(*description->sdp, mid);
    gst_webrtc_session_description_free(description);
    return mline;
}

} // namespace

// Runs on the thread that posts the message.
GstBusSyncReply GstPeerConnection::onBusMessage(GstBus*, GstMessage* message, gpointer data) {
    // The bus owns this heap-allocated pointer, so the streaming state lasts as long as the
    // handler does, whatever happens to the connection.
    const auto& streaming = *static_cast<std::shared_ptr<Streaming>*>(data);
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_LATENCY) {
        // Branches added while playing change the pipeline's latency; until
        // it is recomputed the jitter buffers hold back what they receive.
        auto* bin = GST_BIN(gst_object_ref(streaming->pipeline));
        // The extra reference taken above travels with the call and is released after it, so the
        // pipeline still exists when the main thread gets here, even if the connection was
        // destroyed in between.
        postToMainThread([bin] {
            gst_bin_recalculate_latency(bin);
            gst_object_unref(bin);
        });
    } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR &&
               !streaming->transportEnd->onBusMessage(message)) {
        // Reached only when the transport watch returned false for the error; one it claims is not
        // logged as a pipeline failure.
        GError* error = nullptr;
        gchar* debug = nullptr;
        gst_message_parse_error(message, &error, &debug);
        g_warning("webrtc pipeline error from %s: %s (%s)", GST_OBJECT_NAME(GST_MESSAGE_SRC(message)),
                  error != nullptr ? error->message : "?", debug != nullptr ? debug : "");
        g_clear_error(&error);
        g_free(debug);
    }
    // Nothing reads this bus: dropping every message keeps it from piling up.
    // A handler that drops a message owns it; each one left alive would keep
    // its source element, the pipeline and their sockets and threads alive.
    gst_message_unref(message);
    return GST_BUS_DROP;
}

std::shared_ptr<GstPeerConnection> GstPeerConnection::create(const nlohmann::json& configuration) {
    // Built in two steps because build() hands out weak_from_this(), which is empty until a
    // shared_ptr owns the object. If build() throws, this pointer destroys the half-built
    // connection, and the destructor copes with whatever is still null.
    std::shared_ptr<GstPeerConnection> connection(new GstPeerConnection());
    connection->build(configuration);
    return connection;
}

GstPeerConnection::GstPeerConnection() = default;

void GstPeerConnection::build(const nlohmann::json& configuration) {
    _webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (_webrtc == nullptr) {
        throw RtcError("webrtcbin is not available (GStreamer bad plug-ins missing)");
    }
    _pipeline = gst_pipeline_new(nullptr);
    // The bin takes over the floating reference, so _webrtc is a borrowed pointer that is valid as
    // long as _pipeline is.
    gst_bin_add(GST_BIN(_pipeline), _webrtc);
    // Set before anything plays, since the handlers on the streaming threads take the pipeline
    // from here and not from the connection.
    _streaming->pipeline = _pipeline;

    if (!requireIceConsent(_webrtc)) {
        g_warning("the ICE agent cannot check that the peer is still there");
    }

    // One transport for everything; browsers and webrtcbin both accept it.
    gst_util_set_object_arg(G_OBJECT(_webrtc), "bundle-policy", "max-bundle");
    const auto servers = iceServerUrls(configuration);
    if (servers.stunServer) {
        g_object_set(_webrtc, "stun-server", servers.stunServer->c_str(), nullptr);
    }
    // A refused server costs only that server: the others are still added and the connection is
    // still built. The warning leaves out the URL, which in webrtcbin's form can hold the user
    // name and password.
    for (const auto& turn : servers.turnServers) {
        gboolean added = FALSE;
        g_signal_emit_by_name(_webrtc, "add-turn-server", turn.c_str(), &added);
        if (!added) {
            g_warning("webrtcbin refused a TURN server");
        }
    }

    // The peer's DTLS certificate is checked against the remote description
    // on the streaming thread that receives it; the connection hears of a
    // mismatch here and fails.
    _certificateCheck->watch(_pipeline);
    // Captured weakly because the connection owns the check: a strong pointer in its callback
    // would form a cycle, and neither would ever be destroyed.
    _certificateCheck->setOnRejected([weak = weak_from_this()](const std::string& reason) {
        postToMainThread([weak, reason] {
            if (auto self = weak.lock()) {
                self->failSecurityCheck(reason);
            }
        });
    });

    // A peer that ends the transport while ICE still holds (a browser's
    // pc.close() aborts the association) ends the connection here.
    _streaming->transportEnd = std::make_shared<TransportEndWatch>(
        [weak = weak_from_this()](PeerConnectionState state, const std::string& why) {
            postToMainThread([weak, state, why] {
                if (auto self = weak.lock()) {
                    self->endByPeer(state, why);
                }
            });
        });
    _streaming->transportEnd->watch(_webrtc);
    _silence = std::make_unique<PeerSilenceWatch>(_webrtc);
    _silenceCheck.setInterval(kSilenceCheckInterval);
    QObject::connect(&_silenceCheck, &QTimer::timeout, [weak = weak_from_this()] {
        // Locking keeps the connection alive to the end of the check, whose report may lead the
        // owner to let go of it.
        if (auto self = weak.lock()) {
            self->checkSilence();
        }
    });
    _silenceCheck.start();

    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(_pipeline));
    // Installed only after transportEnd exists, because onBusMessage() uses it without a null
    // test, and before the pipeline plays, so that messages from the start-up are dropped too
    // instead of queueing.
    gst_bus_set_sync_handler(bus, onBusMessage, new std::shared_ptr<Streaming>(_streaming),
                             [](gpointer data) { delete static_cast<std::shared_ptr<Streaming>*>(data); });
    gst_object_unref(bus);

    // Connected before the pipeline is set to playing, so that the handlers are in place for the
    // first state change, candidate or pad.
    connectSignal("on-ice-candidate", G_CALLBACK(onIceCandidate));
    connectSignal("notify::ice-connection-state", G_CALLBACK(onStateNotify));
    connectSignal("notify::ice-gathering-state", G_CALLBACK(onStateNotify));
    connectSignal("notify::connection-state", G_CALLBACK(onStateNotify));
    connectSignal("on-data-channel", G_CALLBACK(onDataChannel));
    connectSignal("pad-added", G_CALLBACK(onPadAdded));

    // Only outright failure counts. An asynchronous change is a normal answer here, and the
    // pipeline then reaches the state later.
    if (gst_element_set_state(_pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        throw RtcError("the webrtc pipeline does not start");
    }
}

void GstPeerConnection::connectSignal(const char* signal, GCallback callback) {
    auto* context = new SignalContext{weak_from_this(), _streaming, _certificateCheck};
    _signalIds.push_back(g_signal_connect_data(
        _webrtc, signal, callback, context,
        [](gpointer data, GClosure*) { delete static_cast<SignalContext*>(data); }, GConnectFlags(0)));
}

GstPeerConnection::~GstPeerConnection() {
    // Often a second run, after the one close() scheduled: it then finds no signal ids left and a
    // pipeline that is already in the NULL state.
    stop();
    // Senders and their branches go after the pipeline has stopped.
    _transceivers.clear();
    if (_pipeline != nullptr) {
        gst_object_unref(_pipeline);
    }
}

// Nothing is reported after this, and the pipeline (with webrtcbin's ICE and
// DTLS transports) is torn down.
void GstPeerConnection::stop() {
    // Signals go first, so that the state changes webrtcbin goes through while being torn down
    // reach no handler.
    detachSignals();
    if (_pipeline != nullptr) {
        gst_element_set_state(_pipeline, GST_STATE_NULL);
    }
}

void GstPeerConnection::detachSignals() {
    // Null when build() threw before the watch was made, for example because webrtcbin is not
    // installed; _webrtc below is null in that case too.
    if (_streaming->transportEnd) {
        _streaming->transportEnd->stop();
    }
    if (_webrtc != nullptr) {
        // The exchange empties the list as it is walked. close() and stop() both come through
        // here, and GLib complains when an id is disconnected twice.
        for (gulong id : std::exchange(_signalIds, {})) {
            g_signal_handler_disconnect(_webrtc, id);
        }
    }
}

// Ends the connection on a certificate mismatch, first reason only. The order matters: the reason
// is stored before the report, so a handler asking for it finds it, and close() comes last,
// because deliver() passes nothing on once the connection is closed.
void GstPeerConnection::failSecurityCheck(const std::string& reason) {
    if (_closed || _failureReason) {
        return;
    }
    _failureReason = reason;
    deliver(_onConnectionState, PeerConnectionState::Failed);
    close();
}

void GstPeerConnection::checkSilence() {
    const auto silence = _silence->silence();
    // An empty reading ends nothing, and neither does silence outside the Connected state. Since
    // connectionState() returns the stored state after endByPeer(), later ticks stop here and the
    // end is reported once, although the timer runs on until close().
    if (silence && *silence > PeerSilenceWatch::kLimit &&
        connectionState() == PeerConnectionState::Connected) {
        endByPeer(PeerConnectionState::Failed,
                  "nothing heard from the peer for " + std::to_string(silence->count()) + " ms");
    }
}

// Records that the peer is gone without closing: the pipeline keeps running and the owner still
// has to call close(). The first end wins, and it is ignored after close() or a failed certificate
// check.
void GstPeerConnection::endByPeer(PeerConnectionState state, const std::string& why) {
    if (_closed || _failureReason || _endedByPeer) {
        return;
    }
    g_debug("peer connection ended by the peer: %s", why.c_str());
    _endedByPeer = state;
    // Channels are marked before the report, so that a handler reacting to the new state already
    // finds them closed.
    markChannelsClosed();
    deliver(_onConnectionState, state);
}

std::optional<std::string> GstPeerConnection::failureReason() const {
    // Set only by a failed certificate check, and kept after the close that follows it. An end by
    // the peer or a plain close() leaves it empty.
    return _failureReason;
}

// Gate for the connection's reports to its owner, on the main thread. _closed is tested when the
// report runs, not when it was posted, so reports still queued at close() are dropped. An unset
// handler is skipped.
template <typename Handler, typename... Args>
void GstPeerConnection::deliver(const Handler& handler, Args&&... args) const {
    if (_closed) {
        return;
    }
    if (auto call = handler) { // a copy: the handler may replace itself
        call(std::forward<Args>(args)...);
    }
}

void GstPeerConnection::onIceCandidate(GstElement* webrtc, guint mline, gchar* candidate, gpointer data) {
    IceCandidate local;
    // Copied here because the string belongs to the signal emission and is gone by the time the
    // main thread runs.
    local.candidate = candidate != nullptr ? candidate : "";
    local.sdpMLineIndex = static_cast<int>(mline);
    // Stays empty when there is no local description yet or the line has no mid; the m-line index
    // then identifies the line alone.
    local.sdpMid = midFromDescription(webrtc, "local-description", mline);
    static_cast<SignalContext*>(data)->post(
        [local = std::move(local)](GstPeerConnection& self) { self.deliver(self._onIceCandidate, local); });
}

void GstPeerConnection::onStateNotify(GObject* webrtc, GParamSpec* spec, gpointer data) {
    auto* context = static_cast<SignalContext*>(data);
    // One handler serves three notify signals and tells them apart by property name. The value is
    // read here and travels with the call, so the owner gets the state as it was at this moment,
    // not whatever it has become when the main thread runs.
    const std::string_view name = g_param_spec_get_name(spec);
    if (name == "ice-connection-state") {
        GstWebRTCICEConnectionState state{};
        g_object_get(webrtc, "ice-connection-state", &state, nullptr);
        context->post([state = toIceConnectionState(state)](GstPeerConnection& self) {
            self.deliver(self._onIceConnectionState, state);
        });
    } else if (name == "ice-gathering-state") {
        GstWebRTCICEGatheringState state{};
        g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
        context->post([state = toIceGatheringState(state)](GstPeerConnection& self) {
            self.deliver(self._onIceGatheringState, state);
        });
    } else if (name == "connection-state") {
        GstWebRTCPeerConnectionState state{};
        g_object_get(webrtc, "connection-state", &state, nullptr);
        context->post([state = toPeerConnectionState(state)](GstPeerConnection& self) {
            if (state == PeerConnectionState::Connected) {
                self.requestKeyFrames();
            }
            // Once the peer's end has been reported, webrtcbin's own view must not contradict it:
            // after a Failed for silence, for instance, a late Disconnected is swallowed. The ICE
            // states are still passed on.
            if (!self._endedByPeer) {
                self.deliver(self._onConnectionState, state);
            }
        });
    }
}

void GstPeerConnection::onDataChannel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
    auto* context = static_cast<SignalContext*>(data);
    // Wrapped here, before this thread goes on, so that no message of the
    // new channel is missed.
    auto wrapped = GstDataChannel::wrap(channel, context->certificateCheck);
    {
        std::lock_guard lock(context->streaming->mutex);
        // The list holds weak pointers and exists for markChannelsClosed(); what carries the new
        // channel to the main thread is the owning pointer captured below.
        context->streaming->channels.push_back(wrapped);
    }
    context->post([wrapped](GstPeerConnection& self) {
        // A channel is announced only when the peer's certificate has been verified by the time
        // this runs; otherwise it is marked closed and the owner never hears of it.
        if (self._closed || !self._certificateCheck->verified()) {
            wrapped->markClosed();
            return;
        }
        self.deliver(self._onDataChannel, wrapped);
        // Comes after the delivery: the channel may have changed state before the owner could set
        // handlers on it, and this lets those handlers hear of it.
        wrapped->reportCurrentState();
    });
}

namespace {

// "video" or "audio" for a stream webrtcbin hands out, or empty.
std::string kindOfPad(GstPad* pad) {
    std::string kind;
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_object_get(pad, "transceiver", &transceiver, nullptr);
    if (transceiver != nullptr) {
        GstWebRTCKind value = GST_WEBRTC_KIND_UNKNOWN;
        g_object_get(transceiver, "kind", &value, nullptr);
        // An unknown kind becomes the empty string, which sends the search on to the pad's caps.
        kind = value == GST_WEBRTC_KIND_VIDEO ? "video" : value == GST_WEBRTC_KIND_AUDIO ? "audio" : "";
        gst_object_unref(transceiver);
    }
    if (kind.empty()) {
        if (GstCaps* caps = gst_pad_query_caps(pad, nullptr)) {
            const gchar* media = gst_caps_is_empty(caps)
                                     ? nullptr
                                     : gst_structure_get_string(gst_caps_get_structure(caps, 0), "media");
            // Copied before the unref, since the text belongs to the caps. An empty caps set was
            // ruled out above because it has no first structure to ask.
            kind = media != nullptr ? media : "";
            gst_caps_unref(caps);
        }
    }
    return kind;
}

// Gives a stream nowhere to go a place to end: an unlinked pad would stop
// the whole transport, data channels included.
void discardStream(GstElement* pipeline, GstPad* pad) {
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    // Without sync the sink throws buffers away at once instead of waiting for their time; without
    // async it does not make the playing pipeline wait for a first buffer.
    g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    gst_bin_add(GST_BIN(pipeline), sink);
    GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
    gst_pad_link(pad, sinkPad);
    gst_object_unref(sinkPad);
    // An element added to a running pipeline does not follow its state by itself and would refuse
    // the data without this.
    gst_element_sync_state_with_parent(sink);
}

} // namespace

void GstPeerConnection::onPadAdded(GstElement*, GstPad* pad, gpointer data) {
    // The signal also fires for the sink pads that addTrack() requests; only source pads carry
    // received media.
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) {
        return;
    }
    auto* context = static_cast<SignalContext*>(data);
    GstElement* pipeline = context->streaming->pipeline;
    const std::string kind = kindOfPad(pad);
    // Linked here, on the streaming thread that is about to push into the
    // pad; the owner only hears about it.
    std::unique_ptr<ReceiveBranch> branch;
    try {
        if (kind != "video" && kind != "audio") {
            // Thrown to share the way out below with a branch that cannot be built: log it, then
            // give the pad a sink.
            throw RtcError("a stream of unknown kind");
        }
        branch = createReceiveBranch(kind);
    } catch (const std::exception& error) {
        g_warning("cannot receive %s: %s", kind.c_str(), error.what());
        discardStream(pipeline, pad);
        return;
    }
    GstElement* bin = branch->bin();
    gst_bin_add(GST_BIN(pipeline), bin);
    GstPad* sink = gst_element_get_static_pad(bin, "sink");
    const bool linked = sink != nullptr && gst_pad_link(pad, sink) == GST_PAD_LINK_OK;
    if (sink != nullptr) {
        gst_object_unref(sink);
    }
    if (!linked) {
        g_warning("cannot link the received %s stream", kind.c_str());
        // Taken out of the pipeline before the return destroys the branch. The pad stays and still
        // needs somewhere to push, hence the discarding sink.
        gst_bin_remove(GST_BIN(pipeline), bin);
        discardStream(pipeline, pad);
        return;
    }
    gst_element_sync_state_with_parent(bin);
    {
        std::lock_guard lock(context->streaming->mutex);
        // From here on the streaming state owns the branch, and the main thread reads its
        // statistics and pictures under the same mutex.
        context->streaming->receiveBranches.emplace_back(kind, std::move(branch));
    }
    context->post([kind](GstPeerConnection& self) {
        // The stream is already being received at this point; what depends on the check is whether
        // the owner is told about it.
        if (self._certificateCheck->verified()) {
            self.deliver(self._onTrack, kind);
        }
    });
}

PeerConnectionState GstPeerConnection::connectionState() const {
    // The order of the tests sets the precedence. A certificate failure also closes the
    // connection, so it must be asked first to read as Failed and not Closed; close() in turn
    // overrides an end by the peer. Only when none applies does webrtcbin's live state count.
    if (_failureReason) {
        return PeerConnectionState::Failed;
    }
    if (_closed) {
        return PeerConnectionState::Closed;
    }
    if (_endedByPeer) {
        return *_endedByPeer;
    }
    GstWebRTCPeerConnectionState state{};
    g_object_get(_webrtc, "connection-state", &state, nullptr);
    return toPeerConnectionState(state);
}

std::shared_ptr<DataChannel> GstPeerConnection::createDataChannel(const std::string& label,
                                                                  DataChannelInit init) {
    if (_closed) {
        throw RtcError("the peer connection is closed");
    }
    if (init.maxRetransmits && init.maxPacketLifeTime) {
        throw RtcError("maxRetransmits and maxPacketLifeTime cannot both be set");
    }
    // A negotiated channel is not announced to the peer in-band: both sides open it with the same
    // number, so the number must be known up front.
    if (init.negotiated && !init.id) {
        throw RtcError("a negotiated data channel needs an id");
    }
    GstStructure* options =
        gst_structure_new("data-channel-options", "ordered", G_TYPE_BOOLEAN, init.ordered ? TRUE : FALSE,
                          "protocol", G_TYPE_STRING, init.protocol.c_str(), "negotiated", G_TYPE_BOOLEAN,
                          init.negotiated ? TRUE : FALSE, nullptr);
    if (init.maxRetransmits) {
        gst_structure_set(options, "max-retransmits", G_TYPE_INT, *init.maxRetransmits, nullptr);
    }
    if (init.maxPacketLifeTime) {
        gst_structure_set(options, "max-packet-lifetime", G_TYPE_INT, *init.maxPacketLifeTime, nullptr);
    }
    // An id given for a channel that is not negotiated is ignored, and webrtcbin picks the number
    // itself.
    if (init.negotiated) {
        gst_structure_set(options, "id", G_TYPE_INT, *init.id, nullptr);
    }
    GstWebRTCDataChannel* channel = nullptr;
    g_signal_emit_by_name(_webrtc, "create-data-channel", label.c_str(), options, &channel);
    gst_structure_free(options);
    if (channel == nullptr) {
        throw RtcError("webrtcbin refused data channel \"" + label + "\"");
    }
    auto wrapped = GstDataChannel::wrap(channel, _certificateCheck);
    // The action signal returned a reference of its own, which is given back once the wrapper
    // exists.
    g_object_unref(channel);
    // Needed even on the main thread, because onDataChannel() adds to the same list from a
    // streaming thread.
    std::lock_guard lock(_streaming->mutex);
    _streaming->channels.push_back(wrapped);
    return wrapped;
}

// Registers a track for sending: requesting a sink pad makes webrtcbin create the transceiver that
// will become the media line. No codec is chosen yet; startSenders() does that once an answer is
// in place. The stream argument is not used.
std::shared_ptr<RtpSender> GstPeerConnection::addTrack(std::shared_ptr<MediaStreamTrack> track,
                                                       std::shared_ptr<MediaStream>) {
    if (_closed) {
        throw RtcError("the peer connection is closed");
    }
    // The sender reads frames or samples through GstMediaTrack, so a track of another
    // implementation, or a null one, is refused.
    auto* mediaTrack = dynamic_cast<GstMediaTrack*>(track.get());
    if (mediaTrack == nullptr) {
        throw RtcError("the track does not come from this WebRTC layer");
    }
    const std::string kind = track->kind();
    if (kind != "video" && kind != "audio") {
        throw RtcError("unknown track kind \"" + kind + "\"");
    }
    GstPad* sinkPad = gst_element_request_pad_simple(_webrtc, "sink_%u");
    if (sinkPad == nullptr) {
        throw RtcError("webrtcbin gives no pad for the track");
    }
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_object_get(sinkPad, "transceiver", &transceiver, nullptr);
    if (transceiver == nullptr) {
        // The pad must be handed back to webrtcbin as well as unreferenced, or it would stay
        // behind as an input without a sender.
        gst_element_release_request_pad(_webrtc, sinkPad);
        gst_object_unref(sinkPad);
        throw RtcError("webrtcbin gives no transceiver for the track");
    }
    auto sender = std::make_shared<GstRtpSender>(track, *mediaTrack, sinkPad);
    gst_object_unref(sinkPad);
    _transceivers.push_back(std::make_shared<GstRtpTransceiver>(transceiver, kind, sender));
    gst_object_unref(transceiver);
    return sender;
}

std::vector<std::shared_ptr<RtpTransceiver>> GstPeerConnection::transceivers() const {
    // A new vector of interface pointers: the caller shares the transceivers but not the list, so
    // tracks added later do not show up in it.
    return {_transceivers.begin(), _transceivers.end()};
}

Future<SessionDescription> GstPeerConnection::createOffer(nlohmann::json constraints) {
    GstStructure* options = gst_structure_new_empty("offer-options");
    const auto mandatory = constraints.find("mandatory");
    if (mandatory != constraints.end() && mandatory->is_object()) {
        const auto restart = mandatory->find("IceRestart");
        // Only a boolean true asks for a restart; 1 or "true" is ignored, as is a "mandatory" that
        // is not an object.
        if (restart != mandatory->end() && restart->is_boolean() && restart->get<bool>()) {
            gst_structure_set(options, "ice-restart", G_TYPE_BOOLEAN, TRUE, nullptr);
        }
    }
    // The host only sends; what it would receive is not offered, so
    // OfferToReceiveAudio / OfferToReceiveVideo need nothing here.
    return createDescription("create-offer", options);
}

Future<SessionDescription> GstPeerConnection::createAnswer() {
    return createDescription("create-answer", gst_structure_new_empty("answer-options"));
}

// Shared by offer and answer: the signal name decides which reply field is read and how errors are
// worded. Takes ownership of options and frees it on each path. The future is completed from the
// thread that answers the promise, not through a post to the main thread as in setDescription().
Future<SessionDescription> GstPeerConnection::createDescription(const char* signal, GstStructure* options) {
    if (_closed) {
        gst_structure_free(options);
        return Future<SessionDescription>::failed(rtcError("the peer connection is closed"));
    }
    const bool offer = std::strcmp(signal, "create-offer") == 0;
    Completer<SessionDescription> completer;
    GstPromise* promise =
        newPromise([completer, offer](const GstStructure* reply, const char* error) mutable {
            if (error != nullptr) {
                completer.completeError(
                    rtcError(std::string(offer ? "create offer: " : "create answer: ") + error));
                return;
            }
            GstWebRTCSessionDescription* description = nullptr;
            if (reply != nullptr) {
                gst_structure_get(reply, offer ? "offer" : "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION,
                                  &description, nullptr);
            }
            // A reply without an error may still lack the description, so this is checked
            // separately; otherwise the next step would dereference null.
            if (description == nullptr) {
                completer.completeError(
                    rtcError(offer ? "webrtcbin created no offer" : "webrtcbin created no answer"));
                return;
            }
            gchar* text = gst_sdp_message_as_text(description->sdp);
            completer.complete(SessionDescription{offer ? "offer" : "answer", text});
            g_free(text);
            gst_webrtc_session_description_free(description);
        });
    g_signal_emit_by_name(_webrtc, signal, options, promise);
    // Gives up only this side's reference; webrtcbin holds its own until it has answered.
    gst_promise_unref(promise);
    gst_structure_free(options);
    return completer.future();
}

Future<void> GstPeerConnection::setLocalDescription(SessionDescription description) {
    return setDescription("set-local-description", std::move(description));
}

Future<void> GstPeerConnection::setRemoteDescription(SessionDescription description) {
    return setDescription("set-remote-description", std::move(description));
}

// Applies a local or remote description. Everything that can be refused is checked before
// webrtcbin sees it, and the failure arrives through the future. After webrtcbin's answer the rest
// runs on the main thread: an applied answer starts the senders, and only then does the future
// complete.
Future<void> GstPeerConnection::setDescription(const char* signal, SessionDescription description) {
    if (_closed) {
        return Future<void>::failed(rtcError("the peer connection is closed"));
    }
    const auto type = sdpTypeOf(description.type);
    if (!type) {
        return Future<void>::failed(rtcError("unknown description type \"" + description.type + "\""));
    }
    SdpMessagePtr sdp;
    try {
        sdp = parseSdp(description.sdp);
    } catch (const RtcError&) {
        return Future<void>::failed(std::current_exception());
    }
    const bool remote = std::strcmp(signal, "set-remote-description") == 0;
    if (remote && *type != GST_WEBRTC_SDP_TYPE_ROLLBACK) {
        auto fingerprints = supportedFingerprints(*sdp);
        if (fingerprints.empty()) {
            return Future<void>::failed(
                rtcError("set remote description: it names no usable DTLS certificate fingerprint"));
        }
        // Handed over before webrtcbin gets the description, because the DTLS handshake can begin
        // as soon as it does, and the check needs to know by then what to compare. A rollback sets
        // no new expectation.
        _certificateCheck->expect(std::move(fingerprints));
    }
    if (*type == GST_WEBRTC_SDP_TYPE_OFFER && remote) {
        // Has to happen before the signal below, as webrtcbin pairs the offer's lines with the
        // transceivers it finds when it applies the offer.
        prepareReceivers(*sdp);
    }
    // Once an answer is in place the senders know their codecs.
    SdpMessagePtr answer;
    if (*type == GST_WEBRTC_SDP_TYPE_ANSWER) {
        // Parsed a second time because the first message is given away to webrtcbin below, while
        // this one must last until the promise is answered. Local and remote answers both count; a
        // provisional answer does not start the senders.
        answer = parseSdp(description.sdp);
    }
    Completer<void> completer;
    // Shared because PromiseReply is a std::function, which needs a copyable callable, and the
    // owning SDP pointer can only be moved.
    auto context = std::make_shared<SdpMessagePtr>(std::move(answer));
    std::weak_ptr<GstPeerConnection> weak = weak_from_this();
    std::string what = std::strcmp(signal, "set-local-description") == 0 ? "set local description: "
                                                                         : "set remote description: ";
    GstPromise* promise =
        newPromise([completer, context, weak, what](const GstStructure*, const char* error) {
            // The error text is only lent by the promise, so it is copied before the post. An
            // empty string stands for success; the prefix keeps a real failure from ever being
            // empty.
            std::string failure = error != nullptr ? what + error : std::string();
            postToMainThread([completer, context, weak, failure]() mutable {
                if (!failure.empty()) {
                    completer.completeError(rtcError(failure));
                    return;
                }
                auto self = weak.lock();
                // A connection closed or destroyed in the meantime starts no senders, yet the
                // future still completes, since webrtcbin did accept the description.
                if (self && *context && !self->_closed) {
                    self->startSenders(**context);
                }
                completer.complete();
            });
        });
    // The new description takes over the SDP message, hence the release(); freeing the description
    // below frees both.
    GstWebRTCSessionDescription* gstDescription = gst_webrtc_session_description_new(*type, sdp.release());
    g_signal_emit_by_name(_webrtc, signal, gstDescription, promise);
    gst_webrtc_session_description_free(gstDescription);
    gst_promise_unref(promise);
    return completer.future();
}

// webrtcbin answers a media line only with a transceiver that can take its
// codecs: each new audio or video line of a remote offer gets a receiving one.
void GstPeerConnection::prepareReceivers(const GstSDPMessage& offer) {
    // Two lists prevent a second transceiver for a line: the mids webrtcbin already reports, and
    // those prepared by earlier calls, whose transceivers may not have been given their mid yet.
    std::vector<std::string> knownMids;
    GArray* existing = nullptr;
    g_signal_emit_by_name(_webrtc, "get-transceivers", &existing);
    for (guint i = 0; existing != nullptr && i < existing->len; ++i) {
        auto* transceiver = g_array_index(existing, GstWebRTCRTPTransceiver*, i);
        gchar* mid = nullptr;
        g_object_get(transceiver, "mid", &mid, nullptr);
        if (mid != nullptr) {
            knownMids.emplace_back(mid);
            g_free(mid);
        }
    }
    if (existing != nullptr) {
        g_array_unref(existing);
    }
    for (guint i = 0; i < gst_sdp_message_medias_len(&offer); ++i) {
        const GstSDPMedia* media = gst_sdp_message_get_media(&offer, i);
        const std::string kind = gst_sdp_media_get_media(media);
        auto mid = midOfMLine(offer, i);
        // For example, an offer with audio "0", video "1" and application "2" gets two
        // transceivers. If a later offer repeats these and adds video "3", only "3" passes this
        // test. A line without a mid is skipped, as it could not be recognised next time.
        if ((kind != "video" && kind != "audio") || !mid ||
            std::find(knownMids.begin(), knownMids.end(), *mid) != knownMids.end() ||
            std::find(_preparedMids.begin(), _preparedMids.end(), *mid) != _preparedMids.end()) {
            continue;
        }
        GstCaps* caps = gst_caps_new_empty();
        for (guint f = 0; f < gst_sdp_media_formats_len(media); ++f) {
            // Each payload type listed on the line becomes an entry in the caps, so formats "96
            // 97" normally end up as two structures. A number the library cannot describe yields
            // null and is left out.
            GstCaps* format =
                gst_sdp_media_get_caps_from_media(media, std::atoi(gst_sdp_media_get_format(media, f)));
            if (format == nullptr) {
                continue;
            }
            format = gst_caps_make_writable(format);
            gst_sdp_media_attributes_to_caps(media, format);
            for (guint n = 0; n < gst_caps_get_size(format); ++n) {
                GstStructure* structure = gst_caps_get_structure(format, n);
                // The SDP library gives these caps a placeholder name; without the RTP name they
                // would not match what webrtcbin works with.
                gst_structure_set_name(structure, "application/x-rtp");
                // Only the codec is ours to take: the offerer's transport
                // attributes and streams would otherwise reappear in the
                // answer as if they were this side's.
                gst_structure_filter_and_map_in_place(
                    structure,
                    [](GQuark field, GValue*, gpointer) -> gboolean {
                        const std::string_view name = g_quark_to_string(field);
                        // Returning false removes the field. "a-mid", "ssrc-1234-cname" and
                        // "extmap-3" go, while "encoding-name", "payload" and "clock-rate" stay.
                        return !(name.rfind("a-", 0) == 0 || name.rfind("ssrc", 0) == 0 ||
                                 name.rfind("extmap-", 0) == 0);
                    },
                    nullptr);
            }
            // Takes ownership of format, which is why it is not released here.
            gst_caps_append(caps, format);
        }
        if (!gst_caps_is_empty(caps)) {
            GstWebRTCRTPTransceiver* added = nullptr;
            g_signal_emit_by_name(_webrtc, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY,
                                  caps, &added);
            if (added != nullptr) {
                gst_object_unref(added);
            }
            // Recorded only for a line that had a usable format. A line with none gets no
            // transceiver and is looked at again in the next offer.
            _preparedMids.push_back(*mid);
        }
        gst_caps_unref(caps);
    }
}

// The encoders start with the answer, before the secure transport is up, and
// what they send until then is lost, their first key frame with it: once the
// transport is up, a fresh key frame lets the peer show a picture at once
// instead of waiting for its own request or the next periodic key frame.
void GstPeerConnection::requestKeyFrames() {
    // Every entry was made by addTrack() and has a sender; the receiving transceivers made by
    // prepareReceivers() are not in this list.
    for (const auto& transceiver : _transceivers) {
        transceiver->gstSender()->requestKeyFrame();
    }
}

void GstPeerConnection::startSenders(const GstSDPMessage& answer) {
    for (const auto& transceiver : _transceivers) {
        const auto& sender = transceiver->gstSender();
        if (sender->isSending()) {
            continue; // renegotiation keeps the branch it has
        }
        auto mid = transceiver->mid();
        // Two lookups must succeed: the answer's line for this mid yields a codec, and that codec
        // must be among those this transceiver offered. The payload type used for sending comes
        // from the second lookup.
        auto chosen = mid ? firstCodecOfMid(answer, *mid) : std::nullopt;
        auto codec = chosen ? transceiver->offeredCodec(*chosen) : std::nullopt;
        if (!codec) {
            continue; // not negotiated (yet), or the answer rejected it
        }
        try {
            sender->startSending(_pipeline, codec->codec, codec->payloadType, transceiver->ssrc());
        } catch (const std::exception& error) {
            // One track that cannot be sent does not stop the others, and the description still
            // counts as applied.
            g_warning("cannot send %s: %s", sender->track()->kind().c_str(), error.what());
        }
    }
}

Future<void> GstPeerConnection::addIceCandidate(IceCandidate candidate) {
    if (_closed) {
        return Future<void>::failed(rtcError("the peer connection is closed"));
    }
    if (candidate.candidate.empty()) {
        return Future<void>::completed(); // end of candidates: nothing to add
    }
    std::optional<unsigned> mline;
    // The index wins when both are given. A negative one counts as absent, so index -1 with mid
    // "1" is resolved through the mid, first in the remote description and then in the local one.
    if (candidate.sdpMLineIndex && *candidate.sdpMLineIndex >= 0) {
        mline = static_cast<unsigned>(*candidate.sdpMLineIndex);
    } else if (candidate.sdpMid) {
        mline = mLineFromDescription(_webrtc, "remote-description", *candidate.sdpMid);
        if (!mline) {
            mline = mLineFromDescription(_webrtc, "local-description", *candidate.sdpMid);
        }
    }
    if (!mline) {
        return Future<void>::failed(rtcError("the candidate names no known m-line"));
    }
    g_signal_emit_by_name(_webrtc, "add-ice-candidate", *mline, candidate.candidate.c_str());
    // The signal returns no result, so completion means the candidate was handed over, not that it
    // was usable.
    return Future<void>::completed();
}

Future<void> GstPeerConnection::close() {
    if (_closed) {
        return Future<void>::completed();
    }
    // Set before anything else, so that nothing the steps below set off is reported to the owner,
    // and a repeated call returns at once without scheduling a second teardown.
    _closed = true;
    _silenceCheck.stop();
    detachSignals();
    markChannelsClosed();
    // Closed for the owner at once. The transport stays up a moment longer
    // (this object with it) so that what is already on its way out, such as
    // the resets of channels just closed, still reaches the peer: it then
    // learns at once that the channels are gone. Nobody waits for it.
    QTimer::singleShot(kCloseLinger, [self = shared_from_this()] { self->stop(); });
    return Future<void>::completed();
}

// Copies the list under the lock and calls the channels without it. Whatever markClosed() sets off
// can then take the same mutex, as createDataChannel() does, without waiting on this function.
// Channels that no longer exist are skipped.
void GstPeerConnection::markChannelsClosed() {
    std::vector<std::weak_ptr<GstDataChannel>> channels;
    {
        std::lock_guard lock(_streaming->mutex);
        channels = _streaming->channels;
    }
    for (const auto& weak : channels) {
        if (auto channel = weak.lock()) {
            channel->markClosed();
        }
    }
}

VideoReceiveStats GstPeerConnection::videoReceiveStats() const {
    std::lock_guard lock(_streaming->mutex);
    VideoReceiveStats stats;
    for (const auto& [kind, branch] : _streaming->receiveBranches) {
        if (kind == "video") {
            stats.decodedFrames += branch->decodedFrames();
            stats.receivedBytes += branch->receivedBytes();
            // Counters add up over all video branches, but the size is that of the last branch
            // with a picture. Branches with 100 frames at 640x360 and 0 frames so far give 100
            // frames at 640x360, because the second one's zero width does not overwrite it.
            if (const auto [width, height] = branch->latestPictureSize(); width > 0) {
                stats.width = width;
                stats.height = height;
            }
        }
    }
    return stats;
}

DecodedPicture GstPeerConnection::latestVideoPicture() const {
    // Branches live as long as the connection, so the newest video branch
    // converts its picture outside the lock the streaming threads take.
    const ReceiveBranch* video = nullptr;
    {
        std::lock_guard lock(_streaming->mutex);
        for (const auto& [kind, branch] : _streaming->receiveBranches) {
            if (kind == "video") {
                // Overwritten on each match, so the branch added last wins. The bare pointer
                // outlives the lock even if the vector grows, because growing moves the owning
                // pointers and not the branches.
                video = branch.get();
            }
        }
    }
    return video ? video->latestPicture() : DecodedPicture{};
}

// This setter and those below belong on the main thread, where deliver() reads the handlers
// without a lock. The handler is looked up when a report runs, so a replacement also receives the
// ones already queued.
void GstPeerConnection::setOnIceCandidate(std::function<void(const IceCandidate&)> handler) {
    _onIceCandidate = std::move(handler);
}

void GstPeerConnection::setOnIceConnectionState(std::function<void(IceConnectionState)> handler) {
    _onIceConnectionState = std::move(handler);
}

void GstPeerConnection::setOnIceGatheringState(std::function<void(IceGatheringState)> handler) {
    _onIceGatheringState = std::move(handler);
}

void GstPeerConnection::setOnConnectionState(std::function<void(PeerConnectionState)> handler) {
    _onConnectionState = std::move(handler);
}

// Should be set before the peer can open a channel: one that arrives while no handler is set is
// not announced again.
void GstPeerConnection::setOnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> handler) {
    _onDataChannel = std::move(handler);
}

// Nor are streams announced again, but they are received all the same and show up in
// videoReceiveStats() if they are video.
void GstPeerConnection::setOnTrack(std::function<void(const std::string& kind)> handler) {
    _onTrack = std::move(handler);
}

} // namespace zib::rtc::gst
