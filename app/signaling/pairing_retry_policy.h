#pragma once

#include "app/signaling/pairing_service.h"

#include <chrono>
#include <optional>

namespace zib {

// When an unattended pairing screen starts its next attempt: 2 s after a
// timeout; after an error 5 × counter + 5 s (5, 10, 15, 20, 25 s for the first
// five failures in a row), then 30 s; showing a code resets the counter.
class PairingRetryPolicy {
public:
    // Feeds one state of the running attempt; returns the delay of the next
    // attempt when this state ends the attempt in a way that is retried.
    std::optional<std::chrono::seconds> onState(PairingState state);

    int counter() const { return _counter; }

private:
    int _counter = 0;
};

} // namespace zib
