#pragma once

#include "async/serial_chain.h"
#include "channels/channel_registry.h"
#include "native/linux/display_power.h"
#include "native/linux/idle_inhibitor.h"

#include <QCoro/QCoroTask>
#include <QDBusConnection>
#include <QString>
#include <QTimer>
#include <chrono>
#include <memory>
#include <string>

// The display wake plug-in: answers the native end of the channel
// "app.zibdev.display_wake". It passes capture requests to the screen
// capturer's C entry points, wakes the displays (screen saver reset and DPMS
// force-on) unless the video capture is paused, and while lock prevention is
// on holds three idle inhibitors and restarts the idle clock on a repeating
// timer. zib-host registers it at start-up; the registry's handler owns the
// instance. Main thread only.
namespace zib::native {

class DisplayWakePlugin : public std::enable_shared_from_this<DisplayWakePlugin> {
public:
    static inline const QString kChannelName = QStringLiteral("app.zibdev.display_wake");
    static inline const QString kInhibitReason =
        QStringLiteral("ZIB connected remote session: prevent automatic idle lock");
    static inline const QString kApplicationName = QStringLiteral("ZIB Host");
    static constexpr std::chrono::milliseconds kActivityInterval{5000};

    // What the plug-in drives. The inhibitors are taken in the order
    // display, system, remote and given back remote, display, system.
    struct Backends {
        std::unique_ptr<DisplayPower> power;
        std::unique_ptr<IdleInhibitor> displayInhibitor; // the session's screen saver inhibit
        std::unique_ptr<IdleInhibitor> systemInhibitor;  // logind's idle lock
        std::unique_ptr<IdleInhibitor> remoteInhibitor;  // the X screen saver's suspension
    };

    // Installs a new instance as the native handler of the channel, on the X
    // display displayName ($DISPLAY when empty) and the user's buses.
    static void registerWith(ChannelRegistry& registrar, const std::string& displayName = {});
    // The same over other back ends; activityInterval is the idle clock's
    // period. Gives everything back when the application quits.
    static std::shared_ptr<DisplayWakePlugin> registerWith(ChannelRegistry& registrar, Backends backends,
                                                           std::chrono::milliseconds activityInterval);
    // The real back ends on displayName and the given buses.
    static Backends x11Backends(const std::string& displayName, QDBusConnection sessionBus,
                                QDBusConnection systemBus);

    // Use registerWith; public for make_shared.
    DisplayWakePlugin(Backends backends, std::chrono::milliseconds activityInterval);
    ~DisplayWakePlugin();

    void handle(const MethodCall& call, const MethodResult& result);

    bool preventingAutoLock() const { return _preventingAutoLock; }

private:
    static QCoro::Task<void> _setPreventAutoLock(std::shared_ptr<DisplayWakePlugin> self, bool enabled,
                                                 MethodResult result);

    bool wakeDisplayIfNeeded();
    QCoro::Task<bool> createAssertion(IdleInhibitor& inhibitor);
    QCoro::Task<bool> releaseAssertion(IdleInhibitor& inhibitor);
    bool reportRemoteActivity();
    QCoro::Task<bool> startPreventingAutoLock();
    QCoro::Task<bool> stopPreventingAutoLock();
    // Gives everything back at once: the application is quitting.
    void _shutDown();

    Backends _backends;
    QTimer _activityTimer;
    bool _preventingAutoLock = false;
    bool _isShutDown = false;
    SerialChain _lockCalls; // setPreventAutoLock calls, one after another
};

} // namespace zib::native
