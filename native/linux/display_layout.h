#pragma once

#include "native/linux/window_system.h"

#include <cstdint>
#include <optional>
#include <vector>

// The displays as one operation of the window manager plug-in saw them:
// where a display is, and which display a point lies on. Made by whoever
// runs the operation, from WindowSystem::displays().
namespace zib::native {

class DisplayLayout {
public:
    explicit DisplayLayout(std::vector<DisplayArea> displays);

    bool contains(std::uint32_t id) const;
    // The display's area; an empty rectangle at the origin when there is no such display.
    ScreenRect boundsOf(std::uint32_t id) const;
    // The first display whose area holds the point (right and bottom edges excluded).
    std::optional<std::uint32_t> displayAt(double x, double y) const;
    // The display that holds the rectangle's centre.
    std::optional<std::uint32_t> displayAtCentreOf(const ScreenRect& rect) const;

private:
    std::vector<DisplayArea> _displays;
};

} // namespace zib::native
