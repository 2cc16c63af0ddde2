#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What the window manager plug-in needs from the window system: the managed
// application windows with their properties, the active window, the displays,
// the owner process of a window, and requests to show, stack, activate, move
// and resize a window. X11WindowSystem is the implementation; the plug-in's
// tests substitute a recording fake.
//
// An instance serves one thread at a time: the plug-in keeps one for the main
// thread and one for its discovery thread. Every method answers for the
// window system as it is now; a window that is gone reads as absent.
namespace zib::native {

// The window system's identifier of a window (an X window id).
using WindowNumber = std::uint32_t;
using ProcessId = std::int64_t;

// A rectangle in global screen pixels, origin at the top-left of the root window.
struct ScreenRect {
    double x = 0.0;
    double y = 0.0;
    double width = 0.0;
    double height = 0.0;

    bool operator==(const ScreenRect&) const = default;
};

struct DisplayArea {
    std::uint32_t id = 0;
    ScreenRect bounds;
};

// What a window is for, as its window type says.
enum class WindowKind {
    normal,
    desktop,
    dock,
    toolbar,
    menu,
    utility,
    splash,
    dialog,
    dropdownMenu,
    popupMenu,
    tooltip,
    notification,
    combo,
    dnd,
};

// One managed window as the window manager lists it.
struct ClientWindow {
    WindowNumber number = 0;
    std::string appName; // the owning application's name (UTF-8); empty when it has none
    std::string title;   // UTF-8; empty when it has none
    WindowKind kind = WindowKind::normal;
    bool skipTaskbar = false;
    std::optional<ScreenRect> bounds; // the frame; none when its geometry cannot be read
};

// An icon as the window publishes it: width × height pixels, each 0xAARRGGBB
// (not premultiplied), row by row.
struct IconPixels {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> argb;
};

class WindowSystem {
public:
    virtual ~WindowSystem() = default;

    // Whether the window system can be reached at all.
    virtual bool isReachable() = 0;

    // The windows the window manager manages, in its order.
    virtual std::vector<ClientWindow> clientWindows() = 0;
    // The managed windows of a process, the top of the stacking order first.
    virtual std::vector<WindowNumber> windowsOfProcess(ProcessId pid) = 0;
    virtual std::optional<WindowNumber> activeWindow() = 0;
    // The displays, the one screen capture streams first.
    virtual std::vector<DisplayArea> displays() = 0;

    virtual std::optional<ProcessId> processOf(WindowNumber window) = 0;
    virtual std::optional<ScreenRect> frameBounds(WindowNumber window) = 0;
    virtual std::optional<IconPixels> icon(WindowNumber window) = 0;
    virtual bool isMinimised(WindowNumber window) = 0;
    // Whether the window manager lets the window's size change.
    virtual bool isResizable(WindowNumber window) = 0;

    // Each request is false when it could not be made (the window is gone,
    // the connection is lost); the window manager carries it out later.
    virtual bool unminimise(WindowNumber window) = 0;
    // Stacks the window above its siblings.
    virtual bool raise(WindowNumber window) = 0;
    // Asks the window manager to make the window the active one.
    virtual bool activate(WindowNumber window) = 0;
    // Puts the frame's top-left corner at (x, y); whole pixels.
    virtual bool moveFrame(WindowNumber window, int x, int y) = 0;
    // Gives the frame this outer size; whole pixels, at least 1.
    virtual bool resizeFrame(WindowNumber window, int width, int height) = 0;
};

} // namespace zib::native
