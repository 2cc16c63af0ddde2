#include "rtc/gst/blank_capture_backend.h"
#include "rtc/gst/gst_media_devices.h"
#include "rtc/webrtc.h"

namespace zib::rtc {

namespace {

gst::GstMediaDevices& devices() {
    static gst::GstMediaDevices devices(std::make_unique<gst::BlankCaptureBackend>());
    return devices;
}

} // namespace

// The blank source serves until a desktop plug-in installs the display's capture.
MediaDevices& defaultMediaDevices() {
    return devices();
}

void gst::installCaptureBackend(std::unique_ptr<CaptureBackend> backend) {
    devices().setBackend(std::move(backend));
}

} // namespace zib::rtc
