/*
 * Opens an X connection and lists the display areas on its screen. connectToDisplay() picks the
 * screen the display name asks for, and queryDisplays() then walks that screen's CRTCs, waiting
 * for one reply per CRTC. Where RandR gives nothing usable, the whole root window stands in as a
 * single display.
 */
#include "native/linux/x11_displays.h"

#include "native/linux/xcb_reply.h"

#include <xcb/randr.h>

namespace zib::native {

std::optional<CaptureError> connectToDisplay(const std::string& displayName, X11Connection& result) {
    int screenNumber = 0;
    xcb_connection_t* connection =
        xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), &screenNumber);
    // xcb_connect() returns an object even when it fails, and that object must be released with
    // xcb_disconnect() too.
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        const char* shown = displayName.empty() ? getenv("DISPLAY") : displayName.c_str();
        return CaptureError{CaptureError::Kind::Transient,
                            std::string("cannot connect to the X display ") + (shown ? shown : "(none)")};
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    // The screen number comes from the display name: ":0.1" gives 1, so the iterator moves on
    // once. Running out of screens leaves rem at 0, which is refused below.
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i) {
        xcb_screen_next(&screens);
    }
    if (screens.rem == 0) {
        xcb_disconnect(connection);
        return CaptureError{CaptureError::Kind::Permanent, "the X display has no such screen"};
    }
    result = {connection, screens.data};
    return std::nullopt;
}

std::vector<CaptureDisplay> queryDisplays(const X11Connection& x) {
    const CaptureDisplay wholeScreen{"screen", 0, 0, x.screen->width_in_pixels, x.screen->height_in_pixels};
    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(x.connection, &xcb_randr_id);
    if (!randr || !randr->present) {
        return {wholeScreen};
    }
    XcbReply<xcb_randr_get_screen_resources_current_reply_t> resources(
        xcb_randr_get_screen_resources_current_reply(
            x.connection, xcb_randr_get_screen_resources_current(x.connection, x.screen->root), nullptr));
    if (!resources.get) {
        return {wholeScreen};
    }
    std::vector<CaptureDisplay> displays;
    const xcb_randr_crtc_t* crtcs = xcb_randr_get_screen_resources_current_crtcs(resources.get);
    const int count = xcb_randr_get_screen_resources_current_crtcs_length(resources.get);
    for (int i = 0; i < count; ++i) {
        XcbReply<xcb_randr_get_crtc_info_reply_t> crtc(xcb_randr_get_crtc_info_reply(
            x.connection, xcb_randr_get_crtc_info(x.connection, crtcs[i], resources.get->config_timestamp),
            nullptr));
        // A CRTC without a mode drives no display, and one that vanished since the listing gives
        // no reply; both are left out.
        if (!crtc.get || crtc.get->mode == XCB_NONE || crtc.get->width == 0 || crtc.get->height == 0) {
            continue;
        }
        // Outputs that mirror each other share a CRTC, so only the first is named; 0 means it has
        // none.
        const std::uint32_t output = xcb_randr_get_crtc_info_outputs_length(crtc.get) > 0
                                         ? xcb_randr_get_crtc_info_outputs(crtc.get)[0]
                                         : 0;
        displays.push_back({"crtc-" + std::to_string(crtcs[i]), crtc.get->x, crtc.get->y, crtc.get->width,
                            crtc.get->height, output});
    }
    // The result is never empty; X11InputPoster::mainScreen() takes its front() without a check.
    if (displays.empty()) {
        displays.push_back(wholeScreen);
    }
    return displays;
}

} // namespace zib::native
