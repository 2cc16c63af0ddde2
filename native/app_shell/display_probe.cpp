/*
 * Looks for a usable display, first by the platform setting, then by a short trial connection.
 */
#include "native/app_shell/display_probe.h"

#include <QString>
#include <xcb/xcb.h>

namespace zib {

bool canOpenDisplay() {
    const QString platform = qEnvironmentVariable("QT_QPA_PLATFORM");
    if (!platform.isEmpty() && !platform.startsWith(QLatin1String("xcb"))) {
        return true;
    }
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        return false;
    }
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const bool connected = xcb_connection_has_error(connection) == 0;
    // xcb_connect returns a connection object even on failure, so it is released either way.
    xcb_disconnect(connection);
    return connected;
}

} // namespace zib
