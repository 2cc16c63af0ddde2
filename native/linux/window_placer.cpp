/*
 * Checks positions and sizes, rounds them to whole pixels and passes them to the window system.
 * setFrame() and moveToStreamingDisplayIfNeeded() both go through the checked setters, so the
 * limits hold for requested and computed values alike.
 */
#include "native/linux/window_placer.h"

#include "native/linux/window_manager_log.h"

#include <algorithm>
#include <cmath>

namespace zib::native {

namespace {

// Zero and negative coordinates are valid, since a display may lie left of or above the origin.
bool isCoordinate(double value) {
    return std::isfinite(value) && std::abs(value) <= WindowPlacer::kMaxCoordinate;
}

bool isSide(double value) {
    return std::isfinite(value) && value > 0 && value <= WindowPlacer::kMaxSide;
}

// Halves round away from zero: 2.5 gives 3 and -2.5 gives -3. The range checks must come first,
// because the cast needs a value that fits int.
int wholePixels(double value) {
    return static_cast<int>(std::lround(value));
}

} // namespace

WindowPlacer::WindowPlacer(WindowSystem& system, const DisplayLayout& displays)
    : _system(system)
    , _displays(displays) {}

bool WindowPlacer::setPosition(WindowNumber window, double x, double y) {
    if (!isCoordinate(x) || !isCoordinate(y)) {
        return false;
    }
    return _system.moveFrame(window, wholePixels(x), wholePixels(y));
}

bool WindowPlacer::setSize(WindowNumber window, double width, double height) {
    if (!isSide(width) || !isSide(height) || !_system.isResizable(window)) {
        return false;
    }
    // A side above 0 but below half a pixel still gets one.
    return _system.resizeFrame(window, std::max(wholePixels(width), 1), std::max(wholePixels(height), 1));
}

bool WindowPlacer::setFrame(WindowNumber window, const ScreenRect& frame) {
    _system.raise(window);
    // The result of this first attempt is dropped on purpose; only the second one counts.
    setSize(window, frame.width, frame.height);
    const bool sized = setSize(window, frame.width, frame.height);
    // The position is tried even if sizing failed, so a window of fixed size still moves although
    // the result is false.
    const bool placed = setPosition(window, frame.x, frame.y);
    return sized && placed;
}

void WindowPlacer::moveToStreamingDisplayIfNeeded(WindowNumber window, std::uint32_t streamingDisplayID) {
    const std::optional<ScreenRect> bounds = _system.frameBounds(window);
    if (!bounds) {
        return;
    }
    const std::optional<std::uint32_t> current = _displays.displayAtCentreOf(*bounds);
    // A streamed display that is not connected has no place to move to.
    if (!current || *current == streamingDisplayID || !_displays.contains(streamingDisplayID)) {
        return;
    }
    const ScreenRect display = _displays.boundsOf(streamingDisplayID);
    // An 800 wide window on a 1920 wide display at x 1920 goes to 1920 + 1120 / 2 = 2480. A window
    // wider than the display sticks out equally on both sides.
    const double x = display.x + (display.width - bounds->width) / 2;
    const double y = display.y + (display.height - bounds->height) / 2;
    if (setPosition(window, x, y)) {
        windowManagerLog(QStringLiteral("Moved window to streaming display (centered)"));
    } else {
        windowManagerLog(QStringLiteral("Failed to move window to streaming display"));
    }
}

} // namespace zib::native
