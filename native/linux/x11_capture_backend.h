#pragma once

#include "native/linux/sleep_wake_monitor.h"
#include "native/linux/x11_capture_system.h"
#include "rtc/gst/capture_backend.h"

// The display capture of an X session, installed into the WebRTC layer at
// start-up: each display-media request gets its own cursor-hidden capturer
// of the first display, feeding the video track through an application
// source, and an audio track fed by the system audio device. Each capturer
// hears of display and system sleep until it stops; stopping the video track
// stops its capturer. Used on the main thread.
namespace zib::native {

class X11CaptureBackend : public rtc::gst::CaptureBackend {
public:
    // displayName empty: $DISPLAY; sleep comes from logind on bus (the system bus by default).
    explicit X11CaptureBackend(std::string displayName, QDBusConnection bus = QDBusConnection::systemBus());

    std::vector<rtc::DesktopSource> desktopSources(const std::vector<std::string>& types) override;
    rtc::gst::DisplayCapture openDisplayCapture(const rtc::DesktopSource& source, double frameRate,
                                                bool audioWanted) override;

private:
    std::shared_ptr<X11CaptureSystem> _system;
    std::shared_ptr<SleepWakeMonitor> _sleepWake;
};

// Installs the X display's capture as the source of display media. On the main thread.
void installX11ScreenCapture(const std::string& displayName = {});

} // namespace zib::native
