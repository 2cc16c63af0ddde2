#pragma once

#include <gst/gst.h>

namespace zib::rtc::gst {

// Makes webrtcbin's ICE agent keep checking that the peer is still there:
// its keepalives on the selected pair become binding requests that need an
// answer (consent checks) instead of one-way indications. A peer that stops
// answering (its process killed, its network gone) then fails the pair while
// no media arrives either, and the connection reports failed instead of
// staying connected for ever. False when the agent offers no such setting.
bool requireIceConsent(GstElement* webrtc);

} // namespace zib::rtc::gst
