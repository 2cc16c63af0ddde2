#include "native/linux/x11_screen_saver_suspension.h"

#include "native/linux/x11_request_outcome.h"

#include <xcb/screensaver.h>

namespace zib::native {

X11ScreenSaverSuspension::X11ScreenSaverSuspension(std::string displayName)
    : _x(std::move(displayName)) {}

QString X11ScreenSaverSuspension::type() const {
    return QStringLiteral("X screen saver suspension");
}

QCoro::Task<PowerOutcome> X11ScreenSaverSuspension::acquire() {
    xcb_connection_t* x = _x.connection();
    if (!x) {
        co_return unreachable(_x);
    }
    // Without the extension xcb would close the connection on the request.
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(x, &xcb_screensaver_id);
    if (!extension || !extension->present) {
        co_return PowerOutcome::unavailable(QStringLiteral("no MIT-SCREEN-SAVER extension"));
    }
    PowerOutcome outcome = requestOutcome(x, xcb_screensaver_suspend_checked(x, 1));
    _held = outcome.status == PowerOutcome::Status::done;
    co_return outcome;
}

QCoro::Task<PowerOutcome> X11ScreenSaverSuspension::release() {
    co_return _resume();
}

void X11ScreenSaverSuspension::releaseNow() {
    _resume();
    _held = false;
}

PowerOutcome X11ScreenSaverSuspension::_resume() {
    xcb_connection_t* x = _x.connection();
    // A lost connection took the suspension with it; a new one holds none, and
    // the server ignores a resume from a client that has not suspended.
    PowerOutcome outcome =
        x ? requestOutcome(x, xcb_screensaver_suspend_checked(x, 0)) : PowerOutcome::done();
    if (outcome.status == PowerOutcome::Status::done) {
        _held = false;
    }
    return outcome;
}

} // namespace zib::native
