#pragma once

#include "native/linux/display_layout.h"
#include "native/linux/window_system.h"

// Moves and resizes one window for the window manager plug-in, refusing
// positions and sizes outside the limits a real screen can have: the safe
// setters of "setWindowBounds" and of focusing, which first brings a window
// onto the streamed display. Used on the main thread.
namespace zib::native {

class WindowPlacer {
public:
    // Coordinates beyond ±kMaxCoordinate and sides beyond kMaxSide are refused.
    static constexpr double kMaxCoordinate = 10'000.0;
    static constexpr double kMaxSide = 10'000.0;

    WindowPlacer(WindowSystem& system, const DisplayLayout& displays);

    // The safe position setter: the frame's top-left corner to (x, y).
    bool setPosition(WindowNumber window, double x, double y);
    // The safe size setter: the frame's outer size, when the window may be resized.
    bool setSize(WindowNumber window, double width, double height);

    // Raises the window, sets its size twice (a window manager may fit the
    // first to the room at the old position) and then its position; true
    // when the second size and the position were set.
    bool setFrame(WindowNumber window, const ScreenRect& frame);

    // Centres the window on the streamed display, keeping its size, when its
    // centre lies on another display; logs the outcome of a move.
    void moveToStreamingDisplayIfNeeded(WindowNumber window, std::uint32_t streamingDisplayID);

private:
    WindowSystem& _system;
    const DisplayLayout& _displays;
};

} // namespace zib::native
