#pragma once

#include <chrono>
#include <gst/gst.h>
#include <optional>

namespace zib::rtc::gst {

// How long the peer has not been heard from, read off the socket of the ICE
// agent's selected candidate pair: the kernel stamps every packet the agent
// reads there, its connectivity checks and their answers included. With
// keepalives that need an answer (requireIceConsent), a peer that is there
// is heard every few seconds whatever else flows (a browser also sends its
// own consent checks); one silent for kLimit has lost consent. Only UDP
// pairs are judged: a stream socket is not stamped per packet.
class PeerSilenceWatch {
public:
    // RFC 7675 gives up consent after 30 s without an answer; a few missed
    // keepalive rounds (about 5 s apart) are allowed first.
    static constexpr std::chrono::seconds kLimit{20};

    // webrtc: the webrtcbin whose ICE agent is read.
    explicit PeerSilenceWatch(GstElement* webrtc);
    ~PeerSilenceWatch();
    PeerSilenceWatch(const PeerSilenceWatch&) = delete;
    PeerSilenceWatch& operator=(const PeerSilenceWatch&) = delete;

    // How long since the last packet from the peer on a selected UDP pair;
    // none while no such pair exists. Main thread.
    std::optional<std::chrono::milliseconds> silence() const;

private:
    GObject* _agent = nullptr; // the ICE agent (a reference of ours)
};

} // namespace zib::rtc::gst
