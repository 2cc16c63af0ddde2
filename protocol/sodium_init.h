#pragma once

// Initialises libsodium once per process, before the first key, signature or
// random-number call; later calls return at once. Thread-safe. Throws
// std::runtime_error when the library cannot initialise (no entropy source).
namespace zib::protocol {

void ensureSodiumInitialized();

} // namespace zib::protocol
