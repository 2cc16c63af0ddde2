#pragma once

#include "native/linux/power_outcome.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <chrono>

// One way of keeping the session from idling into the screen saver or lock:
// taken while a phone is connected, given back when it leaves. The display
// wake plug-in holds three (the session bus screen-saver inhibit, logind's
// idle lock, the X screen saver's suspension). Main thread.
namespace zib::native {

class IdleInhibitor {
public:
    // How long a bus call waits for the service's answer.
    static constexpr std::chrono::milliseconds kCallTimeout{5000};

    virtual ~IdleInhibitor() = default;

    // The name the log gives it.
    virtual QString type() const = 0;
    virtual bool held() const = 0;

    // Takes it; done means held() from now on. Only called while not held.
    virtual QCoro::Task<PowerOutcome> acquire() = 0;
    // Gives it back; done (also when its owner no longer knows it) means not
    // held any more; failed keeps it held. Only called while held.
    virtual QCoro::Task<PowerOutcome> release() = 0;
    // Gives it back at once, blocking for a bounded time, and forgets it
    // whatever the answer: the process is ending.
    virtual void releaseNow() = 0;
};

} // namespace zib::native
