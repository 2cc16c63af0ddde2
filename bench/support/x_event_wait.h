#pragma once

#include <chrono>
#include <functional>
#include <poll.h>
#include <xcb/xcb.h>

namespace zibbench {

// Runs check, which reads the events x has queued, until it holds, waiting for
// the connection between tries: how the desktop benchmarks see an X event
// the moment it arrives. False when timeout passes first.
inline bool waitForXEvents(xcb_connection_t* x, const std::function<bool()>& check,
                           std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!check()) {
        pollfd descriptor{xcb_get_file_descriptor(x), POLLIN, 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || poll(&descriptor, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
    }
    return true;
}

} // namespace zibbench
