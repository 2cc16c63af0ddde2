#pragma once

#include "rtc/rtc_types.h"

#include <gst/gst.h>

// Where display media comes from on this machine: the list of desktop sources
// and the elements that produce a source's picture and the system sound.
// GstMediaDevices owns one and wraps what it builds into tracks; a blank
// source serves machines without a display.
namespace zib::rtc::gst {

class CaptureBackend {
public:
    virtual ~CaptureBackend() = default;

    // Sources of the given types ("screen", "window"), in the platform's order.
    virtual std::vector<DesktopSource> desktopSources(const std::vector<std::string>& types) = 0;

    // A new element (floating reference) with one "src" pad producing raw video
    // of source at frameRate frames per second. Throws RtcError.
    virtual GstElement* createVideoSource(const DesktopSource& source, double frameRate) = 0;

    // A new element (floating reference) with one "src" pad producing raw audio
    // (the system sound, or silence where there is none). Throws RtcError.
    virtual GstElement* createAudioSource() = 0;
};

} // namespace zib::rtc::gst
