#pragma once

#include "tests/support/root_connection.h"
#include "tests/support/xtest_pointer.h"

#include <QByteArray>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <optional>
#include <vector>
#include <xcb/xcb.h>

namespace zibtest {

// One of zib-host's X windows as the X server has it.
struct HostWindow {
    xcb_window_t id = XCB_NONE;
    QRect area; // on the root window
    bool viewable = false;
    QString title;
    // Its top-level ancestor (the child of the root that holds it) on the
    // root window: the window manager's frame of a managed window, the
    // panel of a tray icon, the window itself for one that is neither.
    QRect outerArea;
    // Held by another window (the tray's panel, the window manager's
    // frame) rather than by the root window.
    bool reparented = false;
};

// The tray icon's place in the test tray (tests/support/tray_process.h) and
// the popover's fixed size tell the host's windows apart from its main
// window, which carries the same class.
inline constexpr QSize kTrayIconSize{22, 22};
inline constexpr QSize kPopoverSize{260, 220};

// The host's tray icon, embedded in a tray and shown there (an icon window
// that no tray took in stays a child of the root).
inline bool isTrayIcon(const HostWindow& window) {
    return window.viewable && window.reparented && window.area.size() == kTrayIconSize;
}
// The host's main window, shown or not.
inline bool isMainWindow(const HostWindow& window) {
    return (window.title == QLatin1String("ZIB Host") || window.title == QLatin1String("ZIB Terminal")) &&
           window.area.size() != kTrayIconSize && window.area.size() != kPopoverSize;
}
inline bool isShownMainWindow(const HostWindow& window) {
    return isMainWindow(window) && window.viewable;
}
inline bool isPopover(const HostWindow& window) {
    return window.viewable && window.area.size() == kPopoverSize;
}
// A shown window of the host with this title: the prompts carry their
// questions as titles.
inline std::function<bool(const HostWindow&)> isShownWindowTitled(const QString& title) {
    return [title](const HostWindow& window) { return window.viewable && window.title == title; };
}

// Key codes of the X servers the tests start (Xvfb's default keymap).
namespace keycode {
inline constexpr uint8_t escape = 9;
inline constexpr uint8_t tab = 23;
inline constexpr uint8_t space = 65;
inline constexpr uint8_t control = 37;
inline constexpr uint8_t shift = 50;
inline constexpr uint8_t b = 56;
inline constexpr uint8_t bracketRight = 35;
} // namespace keycode

// A test's own connection to the X server zib-host runs on: finds the host's
// windows by their class ("zib-host") and moves, clicks and types through
// XTEST as a user would.
class HostWindowProbe {
public:
    explicit HostWindowProbe(const QString& display);

    bool ok() const { return _x.ok() && _pointer.ok(); }

    // Every window of class "zib-host", anywhere in the tree.
    std::vector<HostWindow> hostWindows();
    // The first of the host's windows that matches, once there is one.
    std::optional<HostWindow> waitForWindow(const std::function<bool(const HostWindow&)>& wanted,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Whether any of the host's windows matches now.
    bool any(const std::function<bool(const HostWindow&)>& wanted);

    void click(QPoint at);
    // Presses and releases the key of an X keycode, with the modifier keys
    // held given held down around it.
    void press(uint8_t keycode, std::initializer_list<uint8_t> held = {});
    // Asks the window to close, as its close button does.
    void requestClose(xcb_window_t window);

private:
    void sync();
    QByteArray property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type);
    // Collects the host's windows in window's subtree; topLevel is the
    // root's child that holds window.
    void visit(xcb_window_t window, xcb_window_t topLevel, std::vector<HostWindow>& found);
    // The host window as it is now; nullopt when it is gone.
    std::optional<HostWindow> describe(xcb_window_t window, xcb_window_t topLevel);

    RootConnection _x;
    XTestPointer _pointer;
};

} // namespace zibtest
