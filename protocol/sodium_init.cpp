/*
 * Runs sodium_init from a function-local static, so its one result serves each later call too.
 */
#include "protocol/sodium_init.h"

#include <sodium.h>
#include <stdexcept>

namespace zib::protocol {

void ensureSodiumInitialized() {
    static const bool initialized = sodium_init() >= 0;
    if (!initialized) {
        throw std::runtime_error("libsodium failed to initialise");
    }
}

} // namespace zib::protocol
