#include "rtc/gst/peer_silence_watch.h"

#include "rtc/gst/ice_consent.h"

#include <linux/sockios.h>
#include <nice/agent.h>
#include <sys/ioctl.h>
#include <sys/time.h>

namespace zib::rtc::gst {
namespace {

// webrtcbin numbers its ICE streams from 1, one per transport; bundled
// connections use the first, but every one is looked at.
constexpr guint kMaxStreams = 16;
constexpr guint kRtpComponent = 1;

// Wall-clock microseconds of the last packet read from the socket, or none.
// The first ask turns the stamping on: until a packet comes it answers "now".
std::optional<gint64> lastReceived(GSocket* socket) {
    if (g_socket_get_protocol(socket) != G_SOCKET_PROTOCOL_UDP) {
        return std::nullopt;
    }
    timeval stamp{};
    if (::ioctl(g_socket_get_fd(socket), SIOCGSTAMP, &stamp) != 0) {
        return std::nullopt;
    }
    return static_cast<gint64>(stamp.tv_sec) * G_USEC_PER_SEC + stamp.tv_usec;
}

} // namespace

PeerSilenceWatch::PeerSilenceWatch(GstElement* webrtc)
    : _agent(iceAgentOf(webrtc)) {}

PeerSilenceWatch::~PeerSilenceWatch() {
    if (_agent != nullptr) {
        g_object_unref(_agent);
    }
}

std::optional<std::chrono::milliseconds> PeerSilenceWatch::silence() const {
    if (_agent == nullptr) {
        return std::nullopt;
    }
    std::optional<gint64> latest;
    for (guint stream = 1; stream <= kMaxStreams; ++stream) {
        GSocket* socket = nice_agent_get_selected_socket(NICE_AGENT(_agent), stream, kRtpComponent);
        if (socket == nullptr) {
            continue;
        }
        if (const auto received = lastReceived(socket); received && (!latest || *received > *latest)) {
            latest = received;
        }
        g_object_unref(socket);
    }
    if (!latest) {
        return std::nullopt;
    }
    return std::chrono::milliseconds(std::max<gint64>(0, g_get_real_time() - *latest) / 1000);
}

} // namespace zib::rtc::gst
