#pragma once

#include "tests/support/root_connection.h"

#include <QString>
#include <cstdint>
#include <cstdlib>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

namespace zibtest {

// The pointer moved and button 1 pressed straight in the X server through
// XTEST, as a user's hand would. Each call returns once the server has
// handled it. Link xcb-xtest to use it.
class XTestPointer {
public:
    explicit XTestPointer(const QString& display)
        : _x(display) {}

    // False without a connection or without XTEST on the server.
    bool ok() const {
        const xcb_query_extension_reply_t* xtest =
            _x.ok() ? xcb_get_extension_data(_x.connection, &xcb_test_id) : nullptr;
        return xtest != nullptr && xtest->present != 0;
    }

    // Puts the pointer at x, y of the root window.
    void moveTo(int x, int y) {
        xcb_test_fake_input(_x.connection, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, _x.root,
                            static_cast<int16_t>(x), static_cast<int16_t>(y), 0);
        sync();
    }

    // Presses (down) or releases button 1 where the pointer is.
    void press(bool down) {
        xcb_test_fake_input(_x.connection, down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME,
                            XCB_NONE, 0, 0, 0);
        sync();
    }

    void click() {
        press(true);
        press(false);
    }

private:
    // A round trip: every request before it has been handled.
    void sync() {
        std::free(xcb_get_input_focus_reply(_x.connection, xcb_get_input_focus(_x.connection), nullptr));
    }

    RootConnection _x;
};

} // namespace zibtest
