#pragma once

#include "native/linux/capture_stream.h"

// The capture system of an X display: its displays through RandR and streams
// of one display (X11CaptureStream). Holds only the display's name, so one
// instance serves every capturer.
namespace zib::native {

class X11CaptureSystem : public CaptureSystem, public std::enable_shared_from_this<X11CaptureSystem> {
public:
    explicit X11CaptureSystem(std::string displayName); // empty: $DISPLAY

    void shareableDisplays(
        CaptureQueue& queue,
        std::function<void(std::vector<CaptureDisplay>, std::optional<CaptureError>)> done) override;
    std::shared_ptr<CaptureStream> createStream(CaptureQueue& queue, const CaptureDisplay& display,
                                                const StreamConfiguration& configuration,
                                                std::weak_ptr<CaptureStreamDelegate> delegate) override;
    // Resets the X screen saver, which also turns a display put to sleep by
    // the server's power saving back on.
    void declareUserActivity() override;

    // The displays now, or the error. Any thread.
    std::vector<CaptureDisplay> displays(std::optional<CaptureError>& error) const;

private:
    std::string _displayName;
};

} // namespace zib::native
