#pragma once

#include "native/linux/power_outcome.h"

// The displays' power and the screen saver's idle clock as the display wake
// plug-in drives them: turn the displays on and restart the idle clock. Main
// thread; X11DisplayPower on a real display, a recording fake in tests.
namespace zib::native {

class DisplayPower {
public:
    virtual ~DisplayPower() = default;
    // Turns the displays on (DPMS); unavailable where their power cannot be
    // forced (no DPMS, or DPMS switched off).
    virtual PowerOutcome forceOn() = 0;
    // Ends a running screen saver and restarts the idle clock.
    virtual PowerOutcome resetScreenSaver() = 0;
};

} // namespace zib::native
