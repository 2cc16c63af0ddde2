/*
 * Merges two sources of sleep news into one listener call whose second argument tells them apart:
 * true for the system, false for the displays. System news arrives as a bus signal and is passed
 * straight on. Display news comes from a timer that asks the probe and reports only a change from
 * the last known state. The timer runs only while there are listeners, and stops early if the
 * probe cannot tell.
 */
#include "native/linux/sleep_wake_monitor.h"

#include "native/linux/logind_names.h"
#include "native/linux/xcb_reply.h"

#include <xcb/dpms.h>

namespace zib::native {

DpmsPowerProbe::DpmsPowerProbe(std::string displayName)
    : _x(std::move(displayName)) {}

std::optional<bool> DpmsPowerProbe::displaysAsleep() {
    xcb_connection_t* x = _x.connection();
    if (!x) {
        return _wasAsleep; // the server is away; asked again at the next poll
    }
    const xcb_query_extension_reply_t* dpms = xcb_get_extension_data(x, &xcb_dpms_id);
    if (!dpms || !dpms->present) {
        // Unlike a lost connection, this answer makes the monitor stop its polling.
        return std::nullopt;
    }
    XcbReply<xcb_dpms_info_reply_t> info(xcb_dpms_info_reply(x, xcb_dpms_info(x), nullptr));
    if (info.get) {
        // The power level counts only while DPMS is enabled; standby, suspend and off all read as
        // asleep. Without a reply the previous answer stands.
        _wasAsleep = info.get->state && info.get->power_level != XCB_DPMS_DPMS_MODE_ON;
    }
    return _wasAsleep;
}

SleepWakeMonitor::SleepWakeMonitor(std::unique_ptr<DisplayPowerProbe> probe, QDBusConnection bus)
    : _probe(std::move(probe))
    , _bus(std::move(bus)) {
    if (_bus.isConnected()) {
        _bus.connect(QString::fromLatin1(kLogindService), QString::fromLatin1(kLogindPath),
                     QString::fromLatin1(kLogindManager), QStringLiteral("PrepareForSleep"), this,
                     SLOT(prepareForSleep(bool)));
    }
    _displayPoll.setInterval(kDisplayPollMs);
    connect(&_displayPoll, &QTimer::timeout, this, [this] { _pollDisplayPower(); });
}

int SleepWakeMonitor::addListener(Listener listener) {
    const int id = _nextId++;
    _listeners.emplace(id, std::move(listener));
    // Also restarts a poll that ended because the probe could not tell; the next tick then asks
    // once more.
    if (!_displayPoll.isActive()) {
        _displayPoll.start();
    }
    return id;
}

void SleepWakeMonitor::removeListener(int id) {
    _listeners.erase(id);
    if (_listeners.empty()) {
        _displayPoll.stop();
    }
}

void SleepWakeMonitor::prepareForSleep(bool start) {
    _notify(start, true);
}

void SleepWakeMonitor::_pollDisplayPower() {
    const std::optional<bool> asleep = _probe->displaysAsleep();
    if (!asleep) {
        _displayPoll.stop(); // these displays never sleep as far as anyone can tell
        return;
    }
    // The state starts as awake, so a first poll that finds the displays awake tells nobody, while
    // one that finds them asleep does.
    if (*asleep != _displayAsleep) {
        _displayAsleep = *asleep;
        _notify(*asleep, false);
    }
}

void SleepWakeMonitor::_notify(bool asleep, bool systemSleep) {
    // A listener may remove itself while being told.
    const auto listeners = _listeners;
    for (const auto& [id, listener] : listeners) {
        listener(asleep, systemSleep);
    }
}

} // namespace zib::native
