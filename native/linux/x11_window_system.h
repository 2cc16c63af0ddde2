#pragma once

#include "native/linux/window_system.h"
#include "native/linux/x11_displays.h"

#include <string>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

// The window system of an X display, through the window manager standard's
// root and window properties (the managed windows, the active window, frame
// borders) and its client messages (activate, move and resize), RandR for
// the displays, and ICCCM for minimised windows. Without a window manager,
// moves and resizes go to the window itself. Connects on first use and again
// after the connection was lost; a display that cannot be reached has no
// windows. One thread at a time (the plug-in makes one per thread).
namespace zib::native {

class X11WindowSystem final : public WindowSystem {
public:
    // The managed windows looked at, at most: the first of the window manager's list.
    static constexpr std::uint32_t kMaxClientWindows = 512;

    // displayName: the X display (empty: $DISPLAY).
    explicit X11WindowSystem(std::string displayName);
    ~X11WindowSystem() override;
    X11WindowSystem(const X11WindowSystem&) = delete;
    X11WindowSystem& operator=(const X11WindowSystem&) = delete;

    bool isReachable() override;
    std::vector<ClientWindow> clientWindows() override;
    std::vector<WindowNumber> windowsOfProcess(ProcessId pid) override;
    std::optional<WindowNumber> activeWindow() override;
    std::vector<DisplayArea> displays() override;
    std::optional<ProcessId> processOf(WindowNumber window) override;
    std::optional<ScreenRect> frameBounds(WindowNumber window) override;
    std::optional<IconPixels> icon(WindowNumber window) override;
    bool isMinimised(WindowNumber window) override;
    bool isResizable(WindowNumber window) override;
    bool unminimise(WindowNumber window) override;
    bool raise(WindowNumber window) override;
    bool activate(WindowNumber window) override;
    bool moveFrame(WindowNumber window, int x, int y) override;
    bool resizeFrame(WindowNumber window, int width, int height) override;

private:
    // True with a working connection, made now when there was none.
    bool connect();
    void disconnect();
    xcb_connection_t* connection() const { return _x.connection; }
    xcb_window_t root() const { return _x.screen->root; }

    // A window list the window manager keeps on the root window, bounded.
    std::vector<xcb_window_t> rootWindowList(xcb_atom_t property);
    std::vector<std::uint32_t> windowAtoms(xcb_window_t window, xcb_atom_t property);
    bool windowExists(xcb_window_t window);
    bool hasWindowManager();
    // The X server's time now, as window managers want it in requests.
    xcb_timestamp_t serverTime();
    // Waits until the server has handled the request: false when it refused a
    // checked request or the connection is lost.
    bool accepted(xcb_void_cookie_t cookie);

    std::string _displayName;
    X11Connection _x;
    int _screenNumber = 0;
    xcb_ewmh_connection_t _ewmh{};
    xcb_atom_t _wmState = XCB_NONE;
    // An unmapped window of ours whose property changes tell the server time.
    xcb_window_t _clockWindow = XCB_NONE;
};

} // namespace zib::native
