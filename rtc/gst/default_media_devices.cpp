#include "rtc/gst/blank_capture_backend.h"
#include "rtc/gst/gst_media_devices.h"
#include "rtc/webrtc.h"

namespace zib::rtc {

// Every machine is served by the blank source until a display capturer
// exists; it will be chosen here when a display is present.
MediaDevices& defaultMediaDevices() {
    static gst::GstMediaDevices devices(std::make_unique<gst::BlankCaptureBackend>());
    return devices;
}

} // namespace zib::rtc
