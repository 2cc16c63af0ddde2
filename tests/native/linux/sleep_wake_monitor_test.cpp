/*
 * Checks that the monitor turns two sources into calls of (asleep, system sleep): sleep signals on
 * D-Bus and polls of a display power probe. The bus test plays logind on a private session bus,
 * the others script the probe's answers. Signals and polls reach the monitor through the event
 * loop, so the tests wait with waitUntil and collect what listeners are told in a list. A wait on
 * a condition that is never true simply lets a fixed time pass, to show that nothing more arrives.
 */
#include "native/linux/sleep_wake_monitor.h"
#include "tests/support/wait_until.h"

#include <QDBusMessage>
#include <gtest/gtest.h>

using namespace zib::native;
using namespace zibtest;
using namespace std::chrono_literals;

namespace {

using Change = std::pair<bool, bool>; // asleep, systemSleep

// A stand-in for logind on the test's private session bus.
class FakeLogind {
public:
    // Each fake opens a connection of its own, named after its service. Qt hands back the existing
    // connection for a name already in use, so distinct names keep the two senders apart on the
    // bus.
    explicit FakeLogind(const QString& service = QStringLiteral("org.freedesktop.login1"))
        : _bus(
              QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-") + service)) {
        _registered = _bus.registerService(service);
    }
    ~FakeLogind() { QDBusConnection::disconnectFromBus(_bus.name()); }
    bool registered() const { return _registered; }
    // Broadcasts logind's signal; true announces that sleep is coming, false that the system is
    // awake again.
    void prepareForSleep(bool start) {
        auto signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                 QStringLiteral("org.freedesktop.login1.Manager"),
                                                 QStringLiteral("PrepareForSleep"));
        signal << start;
        _bus.send(signal);
    }

private:
    QDBusConnection _bus;
    bool _registered = false;
};

TEST(SleepWakeMonitor, SystemSleepAndWakeComeFromLogindOnly) {
    const auto bus = QDBusConnection::sessionBus();
    ASSERT_TRUE(bus.isConnected()) << "run under dbus-run-session";
    SleepWakeMonitor monitor(std::make_unique<DpmsPowerProbe>(""), bus);
    std::vector<Change> seen;
    const int id = monitor.addListener([&](bool asleep, bool system) { seen.emplace_back(asleep, system); });

    FakeLogind logind;
    ASSERT_TRUE(logind.registered());
    // The monitor learns who owns logind's name from the bus a moment after
    // it changes hands: the first signal is repeated until it is heard.
    ASSERT_TRUE(waitUntil(
        [&] {
            // Each try sends one signal and gives it 200 ms, so about fifty tries fit into the ten
            // seconds.
            logind.prepareForSleep(true);
            return waitUntil([&] { return !seen.empty(); }, 200ms);
        },
        10s));
    (void)waitUntil([] { return false; }, 300ms); // repeats still on their way
    // How many repeats were heard is a matter of timing, so they are dropped and the exact
    // comparison below starts from an empty list.
    seen.clear();

    // Sends the same path, interface and member from a name that is not logind's. Only the sender
    // differs, so the monitor has to judge by that, and this wake must not appear in the list.
    FakeLogind impostor(QStringLiteral("org.example.NotLogind"));
    impostor.prepareForSleep(false);
    logind.prepareForSleep(false);
    logind.prepareForSleep(true);
    ASSERT_TRUE(waitUntil([&] { return seen.size() >= 2; }, 10s));
    (void)waitUntil([] { return false; }, 300ms);
    // The extra 300 ms before this gives a wrongly accepted third signal time to show up.
    EXPECT_EQ(seen, (std::vector<Change>{{false, true}, {true, true}}));

    monitor.removeListener(id);
    logind.prepareForSleep(true);
    (void)waitUntil([] { return false; }, 300ms);
    EXPECT_EQ(seen.size(), 2u);
}

// Scripted answers, one a poll; the last one repeats.
class ScriptedPowerProbe : public DisplayPowerProbe {
public:
    // Needs at least one answer, since each poll reads the front of the list; the last answer is
    // never removed.
    explicit ScriptedPowerProbe(std::vector<std::optional<bool>> answers)
        : _answers(std::move(answers)) {}
    std::optional<bool> displaysAsleep() override {
        ++polls;
        const auto answer = _answers.front();
        if (_answers.size() > 1) {
            _answers.erase(_answers.begin());
        }
        return answer;
    }
    int polls = 0;

private:
    std::vector<std::optional<bool>> _answers;
};

TEST(SleepWakeMonitor, DisplaySleepAndWakeAreToldOncePerChange) {
    auto owned = std::make_unique<ScriptedPowerProbe>(
        std::vector<std::optional<bool>>{false, true, true, false, false});
    // The monitor takes ownership of the probe, so this pointer is good only while the monitor
    // lives.
    ScriptedPowerProbe* probe = owned.get();
    SleepWakeMonitor monitor(std::move(owned), QDBusConnection(QString()));
    std::vector<Change> seen;
    monitor.addListener([&](bool asleep, bool system) { seen.emplace_back(asleep, system); });
    // Six polls run through all five answers and repeat the last once. The first false is no
    // change and tells nothing, the first true tells sleep, the next true is silent, the following
    // false tells wake, and the rest are silent. That leaves two entries, both marked as not
    // system sleep.
    ASSERT_TRUE(waitUntil([&] { return probe->polls >= 6; }, 30s));
    EXPECT_EQ(seen, (std::vector<Change>{{true, false}, {false, false}}));
}

TEST(SleepWakeMonitor, DisplaysWithoutPowerManagementAreAskedOnce) {
    // An empty answer means the display state cannot be known, which ends the polling: 3.5 s later
    // the count is still one.
    auto owned = std::make_unique<ScriptedPowerProbe>(std::vector<std::optional<bool>>{std::nullopt});
    ScriptedPowerProbe* probe = owned.get();
    SleepWakeMonitor monitor(std::move(owned), QDBusConnection(QString()));
    monitor.addListener([](bool, bool) {});
    (void)waitUntil([] { return false; }, 3500ms);
    EXPECT_EQ(probe->polls, 1);
}

} // namespace
