#pragma once

#include "native/linux/display_power.h"
#include "native/linux/xcb_link.h"

#include <string>

// DisplayPower on an X display: DPMS force-on for the displays' power, the
// core ForceScreenSaver(Reset) request for the screen saver. Keeps its own
// connection. Made by the display wake plug-in's registration; main thread.
namespace zib::native {

class X11DisplayPower : public DisplayPower {
public:
    explicit X11DisplayPower(std::string displayName); // empty: $DISPLAY

    PowerOutcome forceOn() override;
    PowerOutcome resetScreenSaver() override;

private:
    XcbLink _x;
};

} // namespace zib::native
