#pragma once

#include "native/linux/capture_stream.h"

#include <xcb/xcb.h>

// The displays of an X screen as RandR lists them: each active CRTC's area on
// the root window, in the server's order; the whole root window when RandR is
// missing. Any thread (one connection per caller).
namespace zib::native {

struct X11Connection {
    xcb_connection_t* connection = nullptr;
    xcb_screen_t* screen = nullptr;
};

// Connects to displayName (empty: $DISPLAY); the error says why it failed.
// The caller disconnects a connection it got.
std::optional<CaptureError> connectToDisplay(const std::string& displayName, X11Connection& result);

std::vector<CaptureDisplay> queryDisplays(const X11Connection& x);

} // namespace zib::native
