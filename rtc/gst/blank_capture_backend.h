#pragma once

#include "rtc/gst/capture_backend.h"

// The capture backend of machines without a display: one "screen" source that
// shows a black 1280x720 picture with a small moving ball (so encoders produce
// real frames and a receiver sees change), and silence for sound.
namespace zib::rtc::gst {

class BlankCaptureBackend : public CaptureBackend {
public:
    static constexpr int kWidth = 1280;
    static constexpr int kHeight = 720;

    std::vector<DesktopSource> desktopSources(const std::vector<std::string>& types) override;
    DisplayCapture openDisplayCapture(const DesktopSource& source, double frameRate,
                                      bool audioWanted) override;
};

} // namespace zib::rtc::gst
