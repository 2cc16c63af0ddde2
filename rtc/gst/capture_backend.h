#pragma once

#include "async/future.h"
#include "rtc/rtc_types.h"

#include <functional>
#include <gst/gst.h>

// Where display media comes from on this machine: the list of desktop sources
// and the elements that produce a source's picture and the system sound.
// GstMediaDevices owns one and wraps what it builds into tracks; a blank
// source serves machines without a display, and a desktop plug-in installs
// the display's own capture (installCaptureBackend).
namespace zib::rtc::gst {

// A source element and what stops the capture behind it.
struct CaptureSource {
    GstElement* element =
        nullptr; // one "src" pad; the track's pipeline takes its own reference (sinking a floating one)
    // Stops what feeds the element; called once, when the track stops or is
    // destroyed. The future completes when the capture has stopped. May be empty.
    std::function<Future<void>()> stop;
};

// What one display-media request opens: the picture, the system sound (raw
// audio, or silence where there is none) and whether the sound track starts enabled.
struct DisplayCapture {
    CaptureSource video;
    CaptureSource audio;
    bool audioEnabled = false;
};

class CaptureBackend {
public:
    virtual ~CaptureBackend() = default;

    // Sources of the given types ("screen", "window"), in the platform's order.
    virtual std::vector<DesktopSource> desktopSources(const std::vector<std::string>& types) = 0;

    // Opens source at frameRate frames per second, with the sound when
    // audioWanted. Throws RtcError.
    virtual DisplayCapture openDisplayCapture(const DesktopSource& source, double frameRate,
                                              bool audioWanted) = 0;
};

// Makes backend the source of every later display-media request of
// defaultMediaDevices(). On the main thread.
void installCaptureBackend(std::unique_ptr<CaptureBackend> backend);

} // namespace zib::rtc::gst
