#pragma once

#include "native/linux/window_system.h"

#include <optional>
#include <vector>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

// Reads what the window manager plug-in needs to know about managed windows
// (their type, state, application name, title and frame) with every request
// of every window sent before the first reply is awaited. Each text is read
// up to kMaxTextBytes: another client chooses what it holds. Used by
// X11WindowSystem on the thread that owns its connection.
namespace zib::native {

class X11ClientReader {
public:
    static constexpr std::uint32_t kMaxTextBytes = 1024;
    // Window types and states beyond these many are not looked at.
    static constexpr std::uint32_t kMaxAtoms = 32;

    X11ClientReader(const xcb_ewmh_connection_t& ewmh, xcb_window_t root);

    std::vector<ClientWindow> read(const std::vector<xcb_window_t>& windows) const;
    // The window's frame: its area in root coordinates with the borders the
    // window manager drew around it.
    std::optional<ScreenRect> frame(xcb_window_t window) const;
    // The widths of those borders: left, right, top, bottom (0 without a window manager).
    std::vector<std::uint32_t> frameExtents(xcb_window_t window) const;

private:
    const xcb_ewmh_connection_t& _ewmh;
    xcb_window_t _root;
};

} // namespace zib::native
