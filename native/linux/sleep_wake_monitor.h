#pragma once

#include "native/linux/xcb_link.h"

#include <QDBusConnection>
#include <QObject>
#include <QTimer>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <xcb/xcb.h>

// Tells its listeners when the system is about to sleep or has woken
// (logind's PrepareForSleep signal on the system bus; nothing without one) and
// when the displays went to sleep or woke (the X server's DPMS power level,
// polled once a second while someone listens; nothing without DPMS). Lives on
// the main thread and calls the listeners there, each change once.
namespace zib::native {

// Whether the displays sleep now; nullopt when this display cannot tell
// (it has no power management), which ends the polling.
class DisplayPowerProbe {
public:
    virtual ~DisplayPowerProbe() = default;
    virtual std::optional<bool> displaysAsleep() = 0;
};

// The X server's DPMS power level: asleep when DPMS is on and the level is
// not "on". Keeps one connection, reopened after a loss.
class DpmsPowerProbe : public DisplayPowerProbe {
public:
    explicit DpmsPowerProbe(std::string displayName); // empty: $DISPLAY
    std::optional<bool> displaysAsleep() override;

private:
    XcbLink _x;
    bool _wasAsleep = false; // answered while the server cannot be reached
};

class SleepWakeMonitor : public QObject {
    Q_OBJECT

public:
    using Listener = std::function<void(bool asleep, bool systemSleep)>;
    static constexpr int kDisplayPollMs = 1000;

    // probe: the displays' power; bus: where logind lives.
    SleepWakeMonitor(std::unique_ptr<DisplayPowerProbe> probe, QDBusConnection bus);

    int addListener(Listener listener);
    void removeListener(int id);

private slots:
    void prepareForSleep(bool start);

private:
    void _pollDisplayPower();
    void _notify(bool asleep, bool systemSleep);

    std::unique_ptr<DisplayPowerProbe> _probe;
    QDBusConnection _bus;
    QTimer _displayPoll;
    bool _displayAsleep = false;
    std::map<int, Listener> _listeners;
    int _nextId = 1;
};

} // namespace zib::native
