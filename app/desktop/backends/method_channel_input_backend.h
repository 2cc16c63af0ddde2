#pragma once

#include "app/desktop/backends/input_backend.h"
#include "app/desktop/plugin_presence.h"
#include "channels/channel_value.h"

#include <memory>

namespace zib {

// Input injection through the native plug-in on the method channel
// "app.zibdev.input_injection". A native error answer is logged under "Input"
// and yields false; a missing plug-in or any other failure reaches the caller.
// Once the plug-in turned out to be missing it is not asked again: every
// later event yields false at once (a phone's pointer moves would otherwise
// each add a failure to the log).
class MethodChannelInputBackend : public InputBackend {
public:
    static inline const QString kChannelName = QStringLiteral("app.zibdev.input_injection");

    Future<bool> mouseMove(double x, double y) override;
    Future<bool> mouseDown(std::int64_t button, double x, double y) override;
    Future<bool> mouseUp(std::int64_t button, double x, double y) override;
    Future<bool> doubleClick(double x, double y) override;
    Future<bool> scroll(double deltaX, double deltaY, double x, double y) override;
    Future<bool> keyDown(std::int64_t keyCode) override;
    Future<bool> keyUp(std::int64_t keyCode) override;
    Future<bool> keyPress(std::int64_t keyCode, std::optional<QString> character) override;
    Future<bool> pasteText(QString text) override;

private:
    Future<bool> _invoke(const QString& method, ChannelValue arguments);

    std::shared_ptr<PluginPresence> _plugin = std::make_shared<PluginPresence>();
};

} // namespace zib
