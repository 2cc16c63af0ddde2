#pragma once

#include <gst/gst.h>

namespace zib::rtc::gst {

// webrtcbin's ICE agent, a libnice NiceAgent (a reference of the caller's),
// or null when its ICE implementation is not built on libnice. Typed as a
// GObject so that headers next to Qt's need not include libnice's (GIO's
// headers clash with Qt's keywords).
GObject* iceAgentOf(GstElement* webrtc);

// Makes webrtcbin's ICE agent keep checking that the peer is still there:
// its keepalives on the selected pair become binding requests that need an
// answer (consent checks) instead of one-way indications, so a peer that is
// there is heard every few seconds (PeerSilenceWatch). False when the agent
// offers no such setting.
bool requireIceConsent(GstElement* webrtc);

} // namespace zib::rtc::gst
