/*
 * Keeps one xcb connection: connection() closes one that has failed and reconnects in the same
 * call, while a failed attempt is kept until the next call releases it.
 */
#include "native/linux/xcb_link.h"

namespace zib::native {

XcbLink::XcbLink(std::string displayName)
    : _displayName(std::move(displayName)) {}

XcbLink::~XcbLink() {
    if (_x) {
        xcb_disconnect(_x);
    }
}

xcb_connection_t* XcbLink::connection() {
    if (_x && xcb_connection_has_error(_x)) {
        xcb_disconnect(_x);
        _x = nullptr;
    }
    if (!_x) {
        _x = xcb_connect(_displayName.empty() ? nullptr : _displayName.c_str(), nullptr);
    }
    _error = xcb_connection_has_error(_x);
    return _error ? nullptr : _x;
}

} // namespace zib::native
