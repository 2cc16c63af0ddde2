/*
 * Turns the states of a pairing attempt into the delay before the next one, or into no value when
 * the state calls for no retry.
 */
#include "app/signaling/pairing_retry_policy.h"

#include <algorithm>

namespace zib {

namespace {
constexpr std::chrono::seconds kAfterTimeout{2};
constexpr std::chrono::seconds kErrorStep{5};
constexpr std::chrono::seconds kMaxAfterError{30};
constexpr int kSteppedFailures = 5;
} // namespace

std::optional<std::chrono::seconds> PairingRetryPolicy::onState(PairingState state) {
    switch (state) {
    case PairingState::waitingForClient:
        _counter = 0;
        return std::nullopt;
    case PairingState::timeout:
        return kAfterTimeout;
    case PairingState::error: {
        // With _counter at 0 this gives 5 s, at 4 it gives 25 s.
        const auto delay = _counter < kSteppedFailures ? kErrorStep * _counter + kErrorStep : kMaxAfterError;
        ++_counter;
        return std::min(delay, kMaxAfterError);
    }
    default:
        return std::nullopt;
    }
}

} // namespace zib
