#pragma once

#include "rtc/media_stream.h"
#include "rtc/peer_connection.h"

// The layer's implementation on GStreamer's webrtcbin. GStreamer is
// initialised on first use; every callback from its threads is posted to the
// main thread.
namespace zib::rtc {

PeerConnectionFactory& defaultPeerConnectionFactory();

// Display media of this machine. Without a display (ZIB_HEADLESS=1/true or no
// X display) it lists one "screen" source showing a blank 1280x720 picture.
MediaDevices& defaultMediaDevices();

} // namespace zib::rtc
