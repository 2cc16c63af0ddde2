#pragma once

#include <string>
#include <xcb/xcb.h>

// One connection to an X display that is opened on first use and opened
// again after the server dropped it. Used by the X11 helpers that keep a
// connection for the life of the process (the DPMS probe, the display power
// and screen-saver control); one thread at a time.
namespace zib::native {

class XcbLink {
public:
    explicit XcbLink(std::string displayName); // empty: $DISPLAY
    ~XcbLink();
    XcbLink(const XcbLink&) = delete;
    XcbLink& operator=(const XcbLink&) = delete;

    // The open connection; nullptr while the server cannot be reached, with
    // error() saying why (an xcb connection error). The next call tries again.
    xcb_connection_t* connection();
    int error() const { return _error; }

private:
    std::string _displayName;
    xcb_connection_t* _x = nullptr;
    int _error = 0;
};

} // namespace zib::native
