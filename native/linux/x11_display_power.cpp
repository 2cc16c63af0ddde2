/*
 * Turns the displays on and resets the screen saver through one kept X connection, reporting each
 * result as a PowerOutcome. forceOn() checks that DPMS is present and enabled before it sends the
 * request, while resetScreenSaver() needs no extension and sends its request at once.
 */
#include "native/linux/x11_display_power.h"

#include "native/linux/x11_request_outcome.h"
#include "native/linux/xcb_reply.h"

#include <xcb/dpms.h>

namespace zib::native {

X11DisplayPower::X11DisplayPower(std::string displayName)
    : _x(std::move(displayName)) {}

PowerOutcome X11DisplayPower::forceOn() {
    xcb_connection_t* x = _x.connection();
    if (!x) {
        return unreachable(_x);
    }
    // Without the extension xcb would close the connection on the request.
    const xcb_query_extension_reply_t* dpms = xcb_get_extension_data(x, &xcb_dpms_id);
    if (!dpms || !dpms->present) {
        return PowerOutcome::unavailable(QStringLiteral("no DPMS extension"));
    }
    // The server refuses to force a level while DPMS is off (BadMatch).
    xcb_generic_error_t* error = nullptr;
    XcbReply<xcb_dpms_info_reply_t> info(xcb_dpms_info_reply(x, xcb_dpms_info(x), &error));
    XcbReply<xcb_generic_error_t> refused(error);
    if (refused.get) {
        return PowerOutcome::failed(QString::number(refused.get->error_code));
    }
    // Neither a reply nor an error means the connection broke while waiting.
    if (!info.get) {
        return unreachable(_x);
    }
    if (!info.get->state) {
        return PowerOutcome::unavailable(QStringLiteral("DPMS disabled"));
    }
    // The checked form keeps a refusal tied to this request's cookie instead of putting it among
    // the connection's events.
    return requestOutcome(x, xcb_dpms_force_level_checked(x, XCB_DPMS_DPMS_MODE_ON));
}

PowerOutcome X11DisplayPower::resetScreenSaver() {
    xcb_connection_t* x = _x.connection();
    if (!x) {
        return unreachable(_x);
    }
    return requestOutcome(x, xcb_force_screen_saver_checked(x, XCB_SCREEN_SAVER_RESET));
}

} // namespace zib::native
