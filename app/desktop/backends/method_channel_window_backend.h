#pragma once

#include "app/desktop/backends/window_backend.h"

#include <QString>

namespace zib {

// The native window manager plug-in on the method channel
// "app.zibdev.window_manager". Replies are read as the plug-in writes them; a
// null reply counts as nothing (no windows, false, no icon). Error answers, a
// missing plug-in and replies of the wrong kind fail the future. Logs under
// "Window".
class MethodChannelWindowBackend : public WindowBackend {
public:
    static inline const QString kChannelName = QStringLiteral("app.zibdev.window_manager");

    Future<protocol::WindowSnapshot> getWindows() override;
    Future<bool> focusWindow(std::string id) override;
    Future<bool> setWindowBounds(std::string id, double x, double y, double width, double height) override;
    Future<std::optional<protocol::WindowIconData>> getWindowIcon(std::string id) override;
    // Sends the id as an integer; an id that is not a decimal integer is
    // logged and not sent.
    Future<void> setStreamingDisplayId(std::optional<std::string> displayId) override;
};

} // namespace zib
