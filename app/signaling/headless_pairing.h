#pragma once

#include "app/signaling/pairing_retry_policy.h"
#include "app/signaling/pairing_service.h"

#include <QTimer>
#include <functional>

namespace zib {

// Pairing without a screen: runs attempts back to back with the retry policy
// until a phone pairs (each attempt prints its code banner), then reports the
// success. Used by a headless host that has no paired phone, or when asked to
// pair another one.
class HeadlessPairing {
public:
    // onPaired runs after a phone paired (the manager reconnects then).
    HeadlessPairing(PairingService& service, std::function<void()> onPaired, double timeScale = 1.0);
    ~HeadlessPairing();

    void start();
    void stop();

private:
    void startAttempt();
    void onState(PairingState state);

    PairingService& _service;
    std::function<void()> _onPaired;
    double _timeScale;
    PairingRetryPolicy _policy;
    QTimer _retryTimer;
    bool _running = false;
};

} // namespace zib
