/*
 * Chooses the input backend: the method-channel implementation, whatever platform the host runs
 * on.
 */
#include "app/desktop/backends/input_backend.h"

#include "app/desktop/backends/method_channel_input_backend.h"

namespace zib {

std::unique_ptr<InputBackend> InputBackend::forCurrentPlatform() {
    return std::make_unique<MethodChannelInputBackend>();
}

} // namespace zib
