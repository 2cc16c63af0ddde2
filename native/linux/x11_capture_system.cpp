/*
 * Answers each question over a short-lived X connection that is closed before the method returns,
 * so calls share no connection and need no lock. Streams get the display's name and open their own
 * connection when they start.
 */
#include "native/linux/x11_capture_system.h"

#include "native/linux/x11_capture_stream.h"
#include "native/linux/x11_displays.h"

namespace zib::native {

X11CaptureSystem::X11CaptureSystem(std::string displayName)
    : _displayName(std::move(displayName)) {}

// Overwrites error on each call. An empty list without an error means the server was reached but
// reported no display.
std::vector<CaptureDisplay> X11CaptureSystem::displays(std::optional<CaptureError>& error) const {
    X11Connection x;
    error = connectToDisplay(_displayName, x);
    if (error) {
        return {};
    }
    auto displays = queryDisplays(x);
    xcb_disconnect(x.connection);
    return displays;
}

void X11CaptureSystem::shareableDisplays(
    CaptureQueue& queue, std::function<void(std::vector<CaptureDisplay>, std::optional<CaptureError>)> done) {
    // The blocking X round trips, and done after them, run on the queue and not on the caller's
    // thread.
    queue.async([self = shared_from_this(), done = std::move(done)] {
        std::optional<CaptureError> error;
        auto found = self->displays(error);
        done(std::move(found), error);
    });
}

std::shared_ptr<CaptureStream> X11CaptureSystem::createStream(CaptureQueue& queue,
                                                              const CaptureDisplay& display,
                                                              const StreamConfiguration& configuration,
                                                              std::weak_ptr<CaptureStreamDelegate> delegate) {
    return std::make_shared<X11CaptureStream>(_displayName, queue, display, configuration,
                                              std::move(delegate));
}

void X11CaptureSystem::declareUserActivity() {
    X11Connection x;
    if (connectToDisplay(_displayName, x)) {
        return;
    }
    xcb_force_screen_saver(x.connection, XCB_SCREEN_SAVER_RESET);
    // Disconnecting does not send buffered requests, so the reset would be lost without the flush.
    xcb_flush(x.connection);
    xcb_disconnect(x.connection);
}

} // namespace zib::native
