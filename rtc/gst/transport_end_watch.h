#pragma once

#include "rtc/rtc_types.h"

#include <atomic>
#include <functional>
#include <gst/gst.h>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zib::rtc::gst {

// Notices a peer ending the transport under a webrtcbin while ICE still
// looks fine: the SCTP association that carries the data channels closed
// (shut down) or lost (aborted: a browser's pc.close() does this), the DTLS
// session closed by the peer or failed, or an element of webrtcbin's
// transport posting an error. webrtcbin itself keeps reporting "connected"
// in each case. Reports once, on the thread that noticed it: Closed for an
// orderly end, Failed for a broken one, with what happened.
class TransportEndWatch : public std::enable_shared_from_this<TransportEndWatch> {
public:
    using Ended = std::function<void(PeerConnectionState state, const std::string& why)>;

    explicit TransportEndWatch(Ended ended);
    ~TransportEndWatch();
    TransportEndWatch(const TransportEndWatch&) = delete;
    TransportEndWatch& operator=(const TransportEndWatch&) = delete;

    // Follows webrtc's SCTP transport (and its DTLS transport) once webrtcbin
    // has one. Main thread, once.
    void watch(GstElement* webrtc);
    // Stops every report; main thread. Signals still running finish first.
    void stop();
    // A message of the pipeline's bus; true when it ended the transport (an
    // error of an element inside webrtc). Any thread.
    bool onBusMessage(GstMessage* message);

private:
    void follow(GObject* sctpTransport);
    void end(PeerConnectionState state, const std::string& why);

    static void onSctpTransport(GObject* webrtc, GParamSpec*, gpointer data);
    static void onSctpState(GObject* transport, GParamSpec*, gpointer data);
    static void onDtlsState(GObject* transport, GParamSpec*, gpointer data);

    Ended _ended;
    GstElement* _webrtc = nullptr; // not owned
    std::atomic<bool> _fired{false};
    std::atomic<bool> _following{false};
    std::atomic<bool> _sctpConnected{false};
    std::atomic<bool> _dtlsConnected{false};
    std::mutex _mutex;
    bool _stopped = false;
    // Objects with a handler of ours, each with its reference and handler id.
    std::vector<std::pair<GObject*, gulong>> _handlers;
};

} // namespace zib::rtc::gst
