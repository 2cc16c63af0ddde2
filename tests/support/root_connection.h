#pragma once

#include <QString>
#include <cstdlib>
#include <cstring>
#include <xcb/xcb.h>

namespace zibtest {

// A test's own connection to an X display's first screen, closed when it
// goes: for reading the root window's properties and selections, and
// interning atoms.
struct RootConnection {
    explicit RootConnection(const QString& display)
        : connection(xcb_connect(display.toLocal8Bit().constData(), nullptr)) {
        if (xcb_connection_has_error(connection) == 0) {
            root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        }
    }
    ~RootConnection() { xcb_disconnect(connection); }
    RootConnection(const RootConnection&) = delete;
    RootConnection& operator=(const RootConnection&) = delete;

    bool ok() const { return root != XCB_NONE; }
    // The atom of that name, interned; XCB_ATOM_NONE when the server refused.
    xcb_atom_t atom(const char* name) const {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name),
            nullptr);
        const xcb_atom_t atom = reply != nullptr ? reply->atom : XCB_NONE;
        std::free(reply);
        return atom;
    }

    xcb_connection_t* connection;
    xcb_window_t root = XCB_NONE;
};

} // namespace zibtest
