#pragma once

#include "native/linux/idle_inhibitor.h"
#include "native/linux/xcb_link.h"

#include <string>

// The X screen saver's suspension (MIT-SCREEN-SAVER Suspend) as an idle
// inhibitor: while held the server neither starts the screen saver nor
// powers the displays down. The server ends a suspension when its client's
// connection closes, so this keeps its own connection for as long as it
// lives. Made by the display wake plug-in's registration; main thread.
namespace zib::native {

class X11ScreenSaverSuspension : public IdleInhibitor {
public:
    explicit X11ScreenSaverSuspension(std::string displayName); // empty: $DISPLAY

    QString type() const override;
    bool held() const override { return _held; }
    QCoro::Task<PowerOutcome> acquire() override;
    QCoro::Task<PowerOutcome> release() override;
    void releaseNow() override;

private:
    PowerOutcome _resume();

    XcbLink _x;
    bool _held = false;
};

} // namespace zib::native
