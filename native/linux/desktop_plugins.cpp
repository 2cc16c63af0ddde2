#include "native/linux/desktop_plugins.h"

#include "channels/channel_registry.h"
#include "native/linux/cursor_monitor.h"
#include "native/linux/display_wake_plugin.h"
#include "native/linux/window_manager.h"
#include "native/linux/x11_capture_backend.h"
#include "native/linux/x11_input_poster.h"

namespace zib::native {

void registerDesktopPlugins() {
    installX11ScreenCapture();
    // The channels' plug-ins in the host's documented order.
    registerX11InputInjection();
    WindowManager::registerWith(ChannelRegistry::shared());
    CursorMonitor::registerWith(ChannelRegistry::shared());
    DisplayWakePlugin::registerWith(ChannelRegistry::shared());
}

} // namespace zib::native
