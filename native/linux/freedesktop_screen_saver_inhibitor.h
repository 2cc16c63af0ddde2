#pragma once

#include "native/linux/idle_inhibitor.h"

#include <QDBusConnection>
#include <QString>
#include <cstdint>

// The session's screen saver inhibit (org.freedesktop.ScreenSaver on the
// session bus, Inhibit → cookie, UnInhibit(cookie)) as an idle inhibitor.
// Desktops export it at /org/freedesktop/ScreenSaver or /ScreenSaver; the
// first that answers is used. Unavailable where no service answers. Made by
// the display wake plug-in's registration; main thread.
namespace zib::native {

class FreedesktopScreenSaverInhibitor : public IdleInhibitor {
public:
    // applicationName and reason go with the Inhibit call.
    FreedesktopScreenSaverInhibitor(QDBusConnection bus, QString applicationName, QString reason);

    QString type() const override;
    bool held() const override { return !_path.isEmpty(); }
    QCoro::Task<PowerOutcome> acquire() override;
    QCoro::Task<PowerOutcome> release() override;
    void releaseNow() override;


private:
    QDBusConnection _bus;
    QString _applicationName;
    QString _reason;
    QString _path; // where the held inhibit was made; empty while none is held
    std::uint32_t _cookie = 0;
};

} // namespace zib::native
