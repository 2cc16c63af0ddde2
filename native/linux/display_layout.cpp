/*
 * Answers lookups by id and by point with a linear search through a fixed list of displays. The
 * first match wins, so the list's order decides between overlapping areas.
 */
#include "native/linux/display_layout.h"

namespace zib::native {

DisplayLayout::DisplayLayout(std::vector<DisplayArea> displays)
    : _displays(std::move(displays)) {}

bool DisplayLayout::contains(std::uint32_t id) const {
    for (const DisplayArea& display : _displays) {
        if (display.id == id) {
            return true;
        }
    }
    return false;
}

ScreenRect DisplayLayout::boundsOf(std::uint32_t id) const {
    for (const DisplayArea& display : _displays) {
        if (display.id == id) {
            return display.bounds;
        }
    }
    return {};
}

std::optional<std::uint32_t> DisplayLayout::displayAt(double x, double y) const {
    for (const DisplayArea& display : _displays) {
        const ScreenRect& area = display.bounds;
        // With two displays 1920 wide side by side, x = 1919 is on the first and x = 1920 on the
        // second.
        if (x >= area.x && x < area.x + area.width && y >= area.y && y < area.y + area.height) {
            return display.id;
        }
    }
    return std::nullopt;
}

std::optional<std::uint32_t> DisplayLayout::displayAtCentreOf(const ScreenRect& rect) const {
    // A rectangle at x = 1800, 400 wide, has its centre at 2000, so a display starting at 1920
    // gets it; a centre outside all displays gives nullopt.
    return displayAt(rect.x + rect.width / 2, rect.y + rect.height / 2);
}

} // namespace zib::native
