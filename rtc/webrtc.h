#pragma once

#include "rtc/media_stream.h"
#include "rtc/peer_connection.h"

// The layer's implementation on GStreamer's webrtcbin. GStreamer is
// initialised on first use; every callback from its threads is posted to the
// main thread.
namespace zib::rtc {

PeerConnectionFactory& defaultPeerConnectionFactory();

// Display media of this machine: one "screen" source showing a blank 1280x720
// picture, until a desktop plug-in installs the display's capture
// (gst::installCaptureBackend; zib-host does when it has an X display).
MediaDevices& defaultMediaDevices();

} // namespace zib::rtc
