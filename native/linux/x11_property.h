#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <xcb/xcb.h>

// One window property as the X server sent it, asked for with a limit:
// other clients choose what their properties hold and how long they are,
// so no read takes more than its caller allows. The request is sent first
// and the reply taken later, so that many reads share one round trip.
// Used by X11WindowSystem on the thread that owns its connection.
namespace zib::native {

class X11Property {
public:
    // Asks for at most maxBytes (rounded down to whole 32-bit units) of the
    // property's value from byte offset on (a multiple of 4), of any type.
    static xcb_get_property_cookie_t request(xcb_connection_t* connection, xcb_window_t window,
                                             xcb_atom_t property, std::uint32_t maxBytes,
                                             std::uint32_t offset = 0);

    // Waits for the reply; an error (the window is gone) reads as a missing property.
    X11Property(xcb_connection_t* connection, xcb_get_property_cookie_t cookie);

    bool exists() const { return _reply && _reply->type != XCB_NONE; }
    xcb_atom_t type() const { return _reply ? _reply->type : XCB_NONE; }
    // How many bytes of the value lie beyond what was sent.
    std::uint32_t bytesAfter() const { return _reply ? _reply->bytes_after : 0; }

    // The 32-bit items (CARDINAL, WINDOW, ATOM); empty for another format.
    std::vector<std::uint32_t> items() const;
    // The first 32-bit item, if there is one.
    std::optional<std::uint32_t> firstItem() const;
    // The 8-bit value as bytes; empty for another format.
    std::string bytes() const;

private:
    struct Free {
        void operator()(xcb_get_property_reply_t* reply) const { std::free(reply); }
    };
    std::unique_ptr<xcb_get_property_reply_t, Free> _reply;
};

} // namespace zib::native
