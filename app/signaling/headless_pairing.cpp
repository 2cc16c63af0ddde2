/*
 * Repeats pairing attempts until one succeeds: each attempt reports its states to onState, which
 * ends the run on success or asks the retry policy for a delay, after which the timer starts the
 * next attempt.
 */
#include "app/signaling/headless_pairing.h"

namespace zib {

HeadlessPairing::HeadlessPairing(PairingService& service, std::function<void()> onPaired, double timeScale)
    : _service(service)
    , _onPaired(std::move(onPaired))
    , _timeScale(timeScale) {
    _retryTimer.setSingleShot(true);
    QObject::connect(&_retryTimer, &QTimer::timeout, [this] { startAttempt(); });
}

HeadlessPairing::~HeadlessPairing() {
    stop();
}

void HeadlessPairing::start() {
    _running = true;
    startAttempt();
}

void HeadlessPairing::stop() {
    if (!_running) {
        return;
    }
    // Cleared before cancelPairing, so a state reported during the cancel is dropped by onState
    // and arms no retry.
    _running = false;
    _retryTimer.stop();
    if (_service.state() == PairingState::waitingForClient) {
        _service.cancelPairing();
    }
}

void HeadlessPairing::startAttempt() {
    if (!_running) {
        return;
    }
    _service.reset();
    _service.startPairing([this](PairingState state) { onState(state); });
}

void HeadlessPairing::onState(PairingState state) {
    if (!_running) {
        return;
    }
    if (state == PairingState::success) {
        _running = false;
        if (_onPaired) {
            _onPaired();
        }
        return;
    }
    if (const auto delay = _policy.onState(state)) {
        // The cast drops fractions of a millisecond: a 2 s delay scaled by 0.0015 waits 3 ms.
        _retryTimer.start(std::chrono::duration_cast<std::chrono::milliseconds>(*delay * _timeScale));
    }
}

} // namespace zib
