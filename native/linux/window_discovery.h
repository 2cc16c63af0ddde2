#pragma once

#include "channels/channel_value.h"
#include "native/linux/window_system.h"

#include <cstdint>

// The reply of "getWindows": the application windows that phones may pick,
// sorted by application name and title, each with its frame as fractions of
// the streamed display, and the id of the active window. Run by the window
// manager plug-in on its discovery thread, over that thread's WindowSystem.
namespace zib::native {

class WindowDiscovery {
public:
    // Windows narrower or lower than this (in pixels) are not listed.
    static constexpr double kMinimumSide = 100.0;

    WindowDiscovery(WindowSystem& system, std::uint32_t streamingDisplayID);

    // {"windows": [window maps], "focusedWindowId": id text or null}.
    ChannelValue discover();

    // The reply when nothing can be listed: no windows, no focused window.
    static ChannelValue emptyResult();

private:
    WindowSystem& _system;
    std::uint32_t _streamingDisplayID;
};

} // namespace zib::native
