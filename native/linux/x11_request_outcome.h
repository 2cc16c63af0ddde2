#pragma once

#include "native/linux/power_outcome.h"
#include "native/linux/xcb_link.h"

#include <cstdlib>
#include <xcb/xcb.h>

// The outcome of a checked X request without a reply, and of a display that
// cannot be reached, in the codes the display wake plug-in logs: the X error
// number, or "connection error " and xcb's connection error.
namespace zib::native {

inline PowerOutcome requestOutcome(xcb_connection_t* x, xcb_void_cookie_t cookie) {
    xcb_generic_error_t* error = xcb_request_check(x, cookie);
    if (!error) {
        return PowerOutcome::done();
    }
    const int code = error->error_code;
    std::free(error);
    return PowerOutcome::failed(QString::number(code));
}

inline PowerOutcome unreachable(const XcbLink& link) {
    return PowerOutcome::failed(QStringLiteral("connection error ") + QString::number(link.error()));
}

} // namespace zib::native
