/*
 * Builds the reply to one window listing from what the window system reports. discover() filters
 * the client windows, moves their texts into its own records, adds icon hashes and sorts the
 * result. It then reads the active window and the displays, which windowMap() needs to express
 * frames as fractions of the streamed display. Nothing is kept from one listing to the next.
 */
#include "native/linux/window_discovery.h"

#include "native/linux/display_layout.h"
#include "native/linux/window_icon_image.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

namespace zib::native {

namespace {

// Everything but ordinary application windows: the desktop, panels and
// docks, toolbars, menus, utility palettes, splash screens, dialogs and the
// transient pop-ups.
constexpr std::array kSkippedKinds = {
    WindowKind::desktop,   WindowKind::dock,    WindowKind::toolbar,      WindowKind::menu,
    WindowKind::utility,   WindowKind::splash,  WindowKind::dialog,       WindowKind::dropdownMenu,
    WindowKind::popupMenu, WindowKind::tooltip, WindowKind::notification, WindowKind::combo,
    WindowKind::dnd,
};

struct ListedWindow {
    WindowNumber number = 0;
    std::string title;
    std::string appName;
    ScreenRect bounds;
    std::optional<std::string> iconHash;
};

bool isListed(const ClientWindow& window) {
    // The test for missing bounds must come before the size test below, which dereferences them.
    if (window.appName.empty() || window.skipTaskbar || !window.bounds ||
        std::find(kSkippedKinds.begin(), kSkippedKinds.end(), window.kind) != kSkippedKinds.end()) {
        return false;
    }
    return window.bounds->width >= WindowDiscovery::kMinimumSide &&
           window.bounds->height >= WindowDiscovery::kMinimumSide;
}

double fraction(double value, double divisor) {
    // A display without width or height gives 0 here instead of an infinite or undefined fraction.
    return divisor > 0 ? value / divisor : 0.0;
}

ChannelValue windowMap(const ListedWindow& window, const ScreenRect& display, bool isOnStreamingDisplay) {
    // With a display at x 1920 that is 1920 wide, a window at x 2400 that is 960 wide gets x 480 /
    // 1920 = 0.25 and width 0.5. Nothing is clamped, so a window starting left of the display gets
    // a negative x.
    ChannelValue map = {
        {"id", std::to_string(window.number)},
        {"title", window.title},
        {"appName", window.appName},
        {"isOnStreamingDisplay", isOnStreamingDisplay},
        {"bounds",
         {{"x", fraction(window.bounds.x - display.x, display.width)},
          {"y", fraction(window.bounds.y - display.y, display.height)},
          {"width", fraction(window.bounds.width, display.width)},
          {"height", fraction(window.bounds.height, display.height)}}},
    };
    // Without an icon the key is left out rather than set to null.
    if (window.iconHash) {
        map["iconHash"] = *window.iconHash;
    }
    return map;
}

} // namespace

WindowDiscovery::WindowDiscovery(WindowSystem& system, std::uint32_t streamingDisplayID)
    : _system(system)
    , _streamingDisplayID(streamingDisplayID) {}

ChannelValue WindowDiscovery::emptyResult() {
    return {{"windows", ChannelValue::array()}, {"focusedWindowId", nullptr}};
}

ChannelValue WindowDiscovery::discover() {
    std::vector<ListedWindow> windows;
    for (ClientWindow& window : _system.clientWindows()) {
        if (!isListed(window)) {
            continue;
        }
        // The texts are moved out of window, so isListed() has to read them before this point.
        ListedWindow listed{window.number, std::move(window.title), std::move(window.appName), *window.bounds,
                            std::nullopt};
        if (listed.title.empty()) {
            listed.title = listed.appName;
        }
        // A window whose icon is missing or cannot be rendered is still listed, only without a
        // hash.
        if (const auto pixels = _system.icon(window.number)) {
            if (const auto image = WindowIconImage::render(*pixels)) {
                listed.iconHash = image->hash();
            }
        }
        windows.push_back(std::move(listed));
    }
    // The comparison is by bytes, so "Zoo" sorts before "apple". Windows with equal names and
    // titles keep the order the window system gave them.
    std::stable_sort(windows.begin(), windows.end(), [](const ListedWindow& a, const ListedWindow& b) {
        return a.appName != b.appName ? a.appName < b.appName : a.title < b.title;
    });

    const std::optional<WindowNumber> focused = _system.activeWindow();
    const DisplayLayout layout(_system.displays());
    const ScreenRect display = layout.boundsOf(_streamingDisplayID);
    ChannelValue maps = ChannelValue::array();
    for (const ListedWindow& window : windows) {
        // A window whose centre lies on no display counts as being on the streamed one.
        const auto onDisplay = layout.displayAtCentreOf(window.bounds);
        maps.push_back(windowMap(window, display, !onDisplay || *onDisplay == _streamingDisplayID));
    }
    return {{"windows", std::move(maps)},
            {"focusedWindowId", focused ? ChannelValue(std::to_string(*focused)) : ChannelValue(nullptr)}};
}

} // namespace zib::native
