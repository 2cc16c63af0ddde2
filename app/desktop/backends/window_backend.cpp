/*
 * Chooses the window backend: the method-channel implementation, whatever platform the host runs
 * on.
 */
#include "app/desktop/backends/window_backend.h"

#include "app/desktop/backends/method_channel_window_backend.h"

namespace zib {

std::unique_ptr<WindowBackend> WindowBackend::forCurrentPlatform() {
    return std::make_unique<MethodChannelWindowBackend>();
}

} // namespace zib
