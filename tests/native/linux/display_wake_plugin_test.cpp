// The display wake plug-in's channel logic over recording back ends: argument
// rules, the capture switches, waking, and lock prevention's inhibitors,
// idle clock ticks and failures.

#include "channels/method_channel.h"
#include "native/linux/display_wake_plugin.h"
#include "native/linux/screen_capture_switches.h"
#include "tests/app/core/log_tail.h"
#include "tests/native/linux/fake_display_wake_backends.h"
#include "tests/support/async_test.h"

#include <gtest/gtest.h>

using namespace zib;
using namespace zibtest;
using zib::native::DisplayWakePlugin;

namespace {

// The log source by which the tests pick out the plug-in's lines, so that whole lists of messages
// can be compared.
const QString kSource = QStringLiteral("DisplayWake");
// The tick interval handed to the plug-in. At 10 ms a test can wait for several idle ticks, and
// ten intervals without one take only 100 ms.
constexpr std::chrono::milliseconds kShortTick{10};

// Registers a plug-in over fakes before each test. The plug-in owns the fakes, so the raw pointers
// below must not be used once it is gone; the journal is shared with them and stays readable
// afterwards.
class DisplayWakePluginTest : public ::testing::Test {
protected:
    DisplayWakePluginTest() {
        // The registry and the capture switches are process-wide, so whatever an earlier test left
        // there has to go before this one registers its plug-in.
        ChannelRegistry::shared().clear();
        native::resetScreenCaptureSwitchesForTesting();
        DisplayWakePlugin::Backends backends;
        auto power = std::make_unique<FakeDisplayPower>(journal);
        auto display = std::make_unique<FakeInhibitor>(QStringLiteral("display"), journal);
        auto system = std::make_unique<FakeInhibitor>(QStringLiteral("system"), journal);
        auto remote = std::make_unique<FakeInhibitor>(QStringLiteral("remote"), journal);
        // The plain pointers are taken before the moves below, which leave the owning pointers
        // null. Tests use them to set outcomes on fakes the plug-in owns.
        this->power = power.get();
        this->display = display.get();
        this->system = system.get();
        this->remote = remote.get();
        backends.power = std::move(power);
        backends.displayInhibitor = std::move(display);
        backends.systemInhibitor = std::move(system);
        backends.remoteInhibitor = std::move(remote);
        plugin = DisplayWakePlugin::registerWith(ChannelRegistry::shared(), std::move(backends), kShortTick);
    }
    ~DisplayWakePluginTest() override {
        // The order matters: the channel is cut off first, then the plug-in goes, and then the
        // events still queued run while the journal and the log exist, since members are destroyed
        // only after this body.
        ChannelRegistry::shared().clear();
        plugin.reset();
        drainEvents();
        native::resetScreenCaptureSwitchesForTesting();
    }

    // Starts a call without waiting for it, so that a test can have two under way at once; call()
    // waits for the answer and rethrows its error.
    Future<ChannelValue> start(const char* method, ChannelValue arguments = nullptr) {
        const MethodChannel channel(DisplayWakePlugin::kChannelName);
        return spawn(channel.invokeMethod(QString::fromLatin1(method), std::move(arguments)));
    }
    ChannelValue call(const char* method, ChannelValue arguments = nullptr) {
        return await(start(method, std::move(arguments)));
    }
    QStringList logged() const { return log.messages(kSource); }
    // Counts whole entries only: "power reset" does not match an entry that merely contains it.
    int count(const QString& entry) const { return static_cast<int>(journal->calls.count(entry)); }

    LogTail log;
    std::shared_ptr<WakeJournal> journal = std::make_shared<WakeJournal>();
    FakeDisplayPower* power = nullptr;
    FakeInhibitor* display = nullptr;
    FakeInhibitor* system = nullptr;
    FakeInhibitor* remote = nullptr;
    std::shared_ptr<DisplayWakePlugin> plugin;
};

TEST_F(DisplayWakePluginTest, RefusesAnythingButTrueBooleans) {
    struct Case {
        const char* method;
        ChannelValue arguments;
        const char* message;
    };
    // The kind of the value must be exactly boolean: 1, 0 and "true" are refused although they
    // could be read as one. A map under the wrong key counts as missing its argument, and
    // setPreventAutoLock takes the bare boolean, so a map is wrong there.
    const Case cases[] = {
        {"setVideoCapturePaused", nullptr, "setVideoCapturePaused requires {'paused': boolean}"},
        {"setVideoCapturePaused", true, "setVideoCapturePaused requires {'paused': boolean}"},
        {"setVideoCapturePaused", ChannelValue::object(),
         "setVideoCapturePaused requires {'paused': boolean}"},
        {"setVideoCapturePaused", {{"paused", 1}}, "setVideoCapturePaused requires {'paused': boolean}"},
        {"setVideoCapturePaused", {{"paused", "true"}}, "setVideoCapturePaused requires {'paused': boolean}"},
        {"setSystemAudioCaptureEnabled",
         {{"enabled", 0}},
         "setSystemAudioCaptureEnabled requires {'enabled': boolean}"},
        {"setSystemAudioCaptureEnabled",
         {{"paused", true}},
         "setSystemAudioCaptureEnabled requires {'enabled': boolean}"},
        {"setPreventAutoLock", 1, "setPreventAutoLock requires a boolean"},
        {"setPreventAutoLock", 0, "setPreventAutoLock requires a boolean"},
        {"setPreventAutoLock", {{"enabled", true}}, "setPreventAutoLock requires a boolean"},
        {"setPreventAutoLock", nullptr, "setPreventAutoLock requires a boolean"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.arguments.dump());
        try {
            call(c.method, c.arguments);
            // Reached only if the call answered normally. The failure is recorded without leaving
            // the loop, so the remaining cases still run.
            ADD_FAILURE() << "no error";
        } catch (const PlatformException& error) {
            EXPECT_EQ(error.code, QStringLiteral("invalid_arguments"));
            EXPECT_EQ(error.message, QString::fromLatin1(c.message));
            EXPECT_TRUE(error.details.is_null());
        }
    }
    // One letter more than the real wakeDisplay: an unknown name is reported as not implemented,
    // not as invalid arguments.
    EXPECT_THROW(call("wakeDisplays"), MethodNotImplementedException);
    // Refused calls must have no effect: no back end was reached and the capture switch is still
    // off.
    EXPECT_TRUE(journal->calls.isEmpty());
    EXPECT_FALSE(::IsScreenCaptureVideoPaused());
}

TEST_F(DisplayWakePluginTest, PassesCaptureRequestsToTheCapturer) {
    EXPECT_EQ(call("setVideoCapturePaused", {{"paused", true}}), true);
    EXPECT_TRUE(::IsScreenCaptureVideoPaused());
    EXPECT_EQ(call("setSystemAudioCaptureEnabled", {{"enabled", true}}), true);
    // The argument is false and the expected answer true, so the result must come from the switch
    // set above and not from the argument handed back.
    EXPECT_TRUE(native::SCKDesiredAudio(false));
    EXPECT_EQ(call("refreshVideoCapture"), false); // no capturer runs
}

TEST_F(DisplayWakePluginTest, WakesTheDisplaysUnlessTheCaptureIsPaused) {
    struct Case {
        const char* name;
        PowerOutcome reset;
        PowerOutcome forceOn;
        bool woken;
        QString logLine;
    };
    // A wake succeeds only if both power calls do. An unavailable DPMS counts as a failure here,
    // unlike in lock prevention, and the logged code is the text of whichever outcome was not
    // done.
    const Case cases[] = {
        {"woken", PowerOutcome::done(), PowerOutcome::done(), true, QStringLiteral("Display wake triggered")},
        {"DPMS refused", PowerOutcome::done(), PowerOutcome::failed(QStringLiteral("8")), false,
         QStringLiteral("Failed to wake display, error code: 8")},
        {"no DPMS", PowerOutcome::done(), PowerOutcome::unavailable(QStringLiteral("no DPMS extension")),
         false, QStringLiteral("Failed to wake display, error code: no DPMS extension")},
        {"reset refused", PowerOutcome::failed(QStringLiteral("connection error 1")), PowerOutcome::done(),
         false, QStringLiteral("Failed to wake display, error code: connection error 1")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A log tail of its own for each case, so that exactly one line is expected however many
        // cases ran before.
        LogTail caseLog;
        journal->calls.clear();
        power->resetOutcome = c.reset;
        power->forceOnOutcome = c.forceOn;
        EXPECT_EQ(call("wakeDisplay"), c.woken);
        // Both calls are made in the "reset refused" case too: a failed reset does not keep the
        // display from being forced on.
        EXPECT_EQ(journal->calls, (QStringList{"power reset", "power forceOn"}));
        EXPECT_EQ(caseLog.messages(kSource), QStringList{c.logLine});
    }

    journal->calls.clear();
    ::SetScreenCaptureVideoPaused(true);
    // With the capture paused the call still answers true, but it leaves the power back end alone,
    // so a paused session does not light the screen.
    EXPECT_EQ(call("wakeDisplay"), true);
    EXPECT_TRUE(journal->calls.isEmpty());
}

TEST_F(DisplayWakePluginTest, LockPreventionHoldsInhibitorsAndTicksUntilOff) {
    EXPECT_EQ(call("setPreventAutoLock", false), true); // nothing to give back
    EXPECT_TRUE(journal->calls.isEmpty());

    EXPECT_EQ(call("setPreventAutoLock", true), true);
    // Only the first five entries are compared, because ticks may already have added more by the
    // time the answer arrives. The inhibitors come first and the first activity report follows
    // them.
    EXPECT_EQ(journal->calls.mid(0, 5), (QStringList{"display acquire", "system acquire", "remote acquire",
                                                     "power reset", "power forceOn"}));
    // The first reset belongs to the start itself, so three of them mean that at least two timed
    // ticks have run.
    ASSERT_TRUE(waitUntil([&] { return count(QStringLiteral("power reset")) >= 3; }));
    EXPECT_EQ(count(QStringLiteral("power reset")), count(QStringLiteral("power forceOn")));

    journal->calls.clear();
    EXPECT_EQ(call("setPreventAutoLock", false), true);
    // The comparison is exact, so it also rules out a tick during the releases, although each of
    // them suspends for 1 ms. The remote inhibitor goes first, which is not the reverse of the
    // order in which they were taken.
    EXPECT_EQ(journal->calls, (QStringList{"remote release", "display release", "system release"}));
    (void)waitUntil([] { return false; }, kShortTick * 10);
    // The wait above has a condition that is never met and so serves as a pause of 100 ms, ten
    // tick intervals, in which a timer left running would have shown itself.
    EXPECT_EQ(count(QStringLiteral("power reset")), 0) << "ticks after off";
    EXPECT_TRUE(logged().isEmpty()) << logged().join('\n').toStdString();
}

TEST_F(DisplayWakePluginTest, OnTwiceTakesEachInhibitorOnce) {
    // Both calls are started before either is awaited. Acquiring suspends in the fakes, so the
    // second request can arrive before the first has finished, and it must not take the inhibitors
    // again.
    auto first = start("setPreventAutoLock", true);
    auto second = start("setPreventAutoLock", true);
    EXPECT_EQ(await(first), true);
    EXPECT_EQ(await(second), true);
    for (const char* entry : {"display acquire", "system acquire", "remote acquire"}) {
        EXPECT_EQ(count(QString::fromLatin1(entry)), 1) << entry;
    }
}

TEST_F(DisplayWakePluginTest, InhibitorsThisDesktopLacksAreSkipped) {
    display->acquireOutcome = PowerOutcome::unavailable(QStringLiteral("no screen saver service"));
    system->acquireOutcome = PowerOutcome::unavailable(QStringLiteral("no logind"));
    power->forceOnOutcome = PowerOutcome::unavailable(QStringLiteral("no DPMS extension"));
    EXPECT_EQ(call("setPreventAutoLock", true), true);
    // Unavailable is not a failure for lock prevention: with only the remote inhibitor held it
    // still counts as on, and nothing is logged.
    EXPECT_TRUE(plugin->preventingAutoLock());

    journal->calls.clear();
    EXPECT_EQ(call("setPreventAutoLock", false), true);
    // Only what is held is given back. The display and system fakes answered unavailable, so they
    // are not asked to release.
    EXPECT_EQ(journal->calls, QStringList{"remote release"});
    EXPECT_TRUE(logged().isEmpty()) << logged().join('\n').toStdString();
}

TEST_F(DisplayWakePluginTest, AFailedStartGivesBackWhatItTook) {
    system->acquireOutcome = PowerOutcome::failed(QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"));
    EXPECT_EQ(call("setPreventAutoLock", true), false);
    // The failure at the second inhibitor ends the start: the remote one is not tried and no
    // activity is reported. Only the display inhibitor was held by then, so it alone is released.
    EXPECT_EQ(journal->calls, (QStringList{"display acquire", "system acquire", "display release"}));
    EXPECT_EQ(logged(), QStringList{"Failed to create system type, error code: "
                                    "org.freedesktop.DBus.Error.AccessDenied"});
    EXPECT_FALSE(plugin->preventingAutoLock());

    journal->calls.clear();
    // Second round: the three inhibitors are taken, but the first activity report fails, so the
    // start has to be undone from a later point.
    system->acquireOutcome = PowerOutcome::done();
    power->resetOutcome = PowerOutcome::failed(QStringLiteral("2"));
    EXPECT_EQ(call("setPreventAutoLock", true), false);
    // Entries 0 to 3 are the three acquires and "power reset". The releases start at index 4, so
    // "power forceOn" was skipped after the failed reset, unlike in wakeDisplay.
    EXPECT_EQ(journal->calls.mid(4), (QStringList{"remote release", "display release", "system release"}));
    EXPECT_TRUE(logged().contains("Failed to report remote activity, error code: 2"));
    EXPECT_FALSE(plugin->preventingAutoLock());
}

TEST_F(DisplayWakePluginTest, AFailedReleaseIsLoggedKeptAndRetried) {
    ASSERT_EQ(call("setPreventAutoLock", true), true);
    display->releaseOutcome = PowerOutcome::failed(QStringLiteral("org.freedesktop.DBus.Error.NoReply"));
    journal->calls.clear();
    EXPECT_EQ(call("setPreventAutoLock", false), false);
    // The failure in the middle does not cut the clean-up short: the system inhibitor is released
    // after the display one has failed.
    EXPECT_EQ(journal->calls, (QStringList{"remote release", "display release", "system release"}));
    EXPECT_EQ(logged(),
              QStringList{"Failed to release assertion, error code: org.freedesktop.DBus.Error.NoReply"});

    display->releaseOutcome = PowerOutcome::done();
    journal->calls.clear();
    EXPECT_EQ(call("setPreventAutoLock", false), true);
    // The display fake still reports itself held after its failed release, so a second off asks it
    // again. The other two were given back the first time and are left alone.
    EXPECT_EQ(journal->calls, QStringList{"display release"});
}

TEST_F(DisplayWakePluginTest, AFailedTickIsLoggedAndTheTicksGoOn) {
    ASSERT_EQ(call("setPreventAutoLock", true), true);
    // Set only after the start has succeeded, so that the ticks fail and not the start, which
    // would have turned lock prevention off.
    power->forceOnOutcome = PowerOutcome::failed(QStringLiteral("8"));
    const int before = count(QStringLiteral("power forceOn"));
    // Counted from the present number, because ticks with a good outcome may have run before the
    // failure was set. Two more calls are two failed ticks.
    ASSERT_TRUE(waitUntil([&] { return count(QStringLiteral("power forceOn")) >= before + 2; }));
    EXPECT_TRUE(plugin->preventingAutoLock());
    const QStringList lines = logged();
    // Two failed ticks write two lines each, so at least four. Further ticks may have added more,
    // which is why only the first four are compared.
    ASSERT_GE(lines.size(), 4);
    EXPECT_EQ(lines.mid(0, 4), (QStringList{"Failed to reset user idle clock, error code: 8",
                                            "Idle activity report failed; will retry",
                                            "Failed to reset user idle clock, error code: 8",
                                            "Idle activity report failed; will retry"}));
}

TEST_F(DisplayWakePluginTest, GoingAwayGivesEverythingBackAtOnce) {
    ASSERT_EQ(call("setPreventAutoLock", true), true);
    journal->calls.clear();
    ChannelRegistry::shared().clear();
    plugin.reset();
    // Nothing runs the event loop between the reset and this check, so a release that had to be
    // awaited could not finish. The plug-in must use the immediate releaseNow on its way out.
    EXPECT_EQ(journal->calls, (QStringList{"remote releaseNow", "display releaseNow", "system releaseNow"}));
}

} // namespace
