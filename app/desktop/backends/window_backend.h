#pragma once

#include "async/future.h"
#include "protocol/window_records.h"

#include <memory>
#include <optional>
#include <string>

namespace zib {

// The native window operations the window manager service needs: list the
// windows with the focused one, focus a window, move and resize it to a region
// given as fractions of the streamed display, load the icon of a window's
// application, and tell the native side which display is streamed. Window ids
// are the ids of the listing. A failure (an error answer, no native handler)
// fails the future; the service logs it.
class WindowBackend {
public:
    virtual ~WindowBackend() = default;

    // The backend of this platform: the native window manager plug-in.
    static std::unique_ptr<WindowBackend> forCurrentPlatform();

    virtual Future<protocol::WindowSnapshot> getWindows() = 0;
    virtual Future<bool> focusWindow(std::string id) = 0;
    virtual Future<bool> setWindowBounds(std::string id, double x, double y, double width, double height) = 0;
    // None when the window's application has no icon.
    virtual Future<std::optional<protocol::WindowIconData>> getWindowIcon(std::string id) = 0;
    // Without an id nothing is sent: the native side keeps the display it has.
    virtual Future<void> setStreamingDisplayId(std::optional<std::string> displayId) = 0;
};

} // namespace zib
