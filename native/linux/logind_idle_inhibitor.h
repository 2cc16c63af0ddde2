#pragma once

#include "native/linux/idle_inhibitor.h"

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QString>

// systemd-logind's "idle" inhibitor lock in "block" mode as an idle
// inhibitor: logind hands out a file descriptor and keeps the lock until it
// is closed. Unavailable where logind does not answer on the bus. Made by
// the display wake plug-in's registration; main thread.
namespace zib::native {

class LogindIdleInhibitor : public IdleInhibitor {
public:
    // bus: where logind lives (the system bus); who and why go with the lock.
    LogindIdleInhibitor(QDBusConnection bus, QString who, QString why);

    QString type() const override;
    bool held() const override { return _lock.isValid(); }
    QCoro::Task<PowerOutcome> acquire() override;
    QCoro::Task<PowerOutcome> release() override;
    void releaseNow() override;


private:
    QDBusConnection _bus;
    QString _who;
    QString _why;
    QDBusUnixFileDescriptor _lock; // invalid while no lock is held
};

} // namespace zib::native
