/*
 * Supplies the input backend: each call makes a new MethodChannelInputBackend, owned by the
 * caller.
 */
#include "app/services/backends/input_backend.h"

#include "app/services/backends/method_channel_input_backend.h"

namespace zib {

std::unique_ptr<InputBackend> InputBackend::forCurrentPlatform() {
    return std::make_unique<MethodChannelInputBackend>();
}

} // namespace zib
