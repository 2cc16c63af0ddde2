#include "native/linux/desktop_plugins.h"

#include "channels/channel_registry.h"
#include "native/linux/window_manager.h"
#include "native/linux/x11_capture_backend.h"
#include "native/linux/x11_input_poster.h"

namespace zib::native {

void registerDesktopPlugins() {
    installX11ScreenCapture();
    registerX11InputInjection();
    WindowManager::registerWith(ChannelRegistry::shared());
}

} // namespace zib::native
