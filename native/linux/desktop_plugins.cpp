#include "native/linux/desktop_plugins.h"

#include "channels/channel_registry.h"
#include "native/linux/auto_update_plugin.h"
#include "native/linux/cursor_monitor.h"
#include "native/linux/display_wake_plugin.h"
#include "native/linux/launch_at_login_plugin.h"
#include "native/linux/permissions_plugin.h"
#include "native/linux/window_manager.h"
#include "native/linux/x11_capture_backend.h"
#include "native/linux/x11_input_poster.h"

namespace zib::native {

void registerDesktopPlugins() {
    // Update checks come first, as in the host's documented order.
    AutoUpdatePlugin::registerWith(ChannelRegistry::shared());
    installX11ScreenCapture();
    // The channels' plug-ins in the host's documented order.
    registerX11InputInjection();
    WindowManager::registerWith(ChannelRegistry::shared());
    CursorMonitor::registerWith(ChannelRegistry::shared());
    DisplayWakePlugin::registerWith(ChannelRegistry::shared());
    LaunchAtLoginPlugin::registerWith(ChannelRegistry::shared());
    PermissionsPlugin::registerWith(ChannelRegistry::shared());
}

} // namespace zib::native
