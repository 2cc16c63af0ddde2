/*
 * Checks the life cycle of ScreenCaptureService: start, stop, shutdown, the audio setting and the
 * calls to the native side. The fixture replaces its collaborators with fakes that record into the
 * fixture's fields and answer at once, fail, or hold their answer in a Completer until the test
 * releases it. Holding is how the tests freeze a start or stop halfway and make overlapping calls.
 * The last suite puts the real default collaborators back, to see what goes over the channels. The
 * service is created on first use, so settings made earlier are not seen as changes.
 */
#include "app/desktop/display_wake_service.h"
#include "app/desktop/screen_capture_service.h"
#include "app/desktop/window_manager_service.h"
#include "channels/method_channel.h"
#include "tests/app/core/log_tail.h"
#include "tests/app/desktop/fake_media_devices.h"
#include "tests/support/async_test.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

using namespace zib;
using namespace std::chrono_literals;
using zibtest::await;
using zibtest::drainEvents;
using zibtest::FakeMediaDevices;

namespace {

const QString kSource = QStringLiteral("ScreenCapture");

// A service on fake media devices and recording native calls. The display
// wake delay and the native audio pushes answer at once unless the test holds
// them.
class ScreenCaptureTest : public ::testing::Test {
protected:
    // Releases whatever the test still holds before waiting for shutdown, which would otherwise
    // time out behind an unanswered delay or push.
    ~ScreenCaptureTest() override {
        // Cleared before the loops: a continuation that pushes or waits again then gets an
        // immediate answer and does not grow the vector being walked.
        holdAudioPushes = holdDelay = false;
        for (auto& push : heldPushes) {
            push.complete(true);
        }
        for (auto& delay : heldDelays) {
            delay.complete();
        }
        if (_service) {
            try {
                await(_service->shutdown());
            } catch (const rtc::RtcError&) {
                // a test's own stop failure surfaces here again
            } catch (const zibtest::TaskTimedOut&) {
                ADD_FAILURE() << "shutdown did not finish";
            }
        }
        // The service goes before the events are drained and the fixture's fields die, since its
        // collaborators point into this object.
        _service.reset();
        drainEvents();
        ChannelRegistry::shared().clear();
    }

    // The lambdas read the fixture's flags at call time, so a test can change holdDelay or
    // audioPushError after the service exists.
    ScreenCaptureCollaborators fakes() {
        ScreenCaptureCollaborators c;
        c.mediaDevices = &devices;
        c.wakeDisplay = [this] {
            ++wakes;
            return Future<bool>::completed(true);
        };
        c.setStreamingDisplayId = [this](std::optional<std::string> id) {
            displayIds.push_back(id);
            if (displayIdError) {
                return Future<void>::failed(std::make_exception_ptr(std::runtime_error(*displayIdError)));
            }
            return Future<void>::completed();
        };
        c.audioSetting = &audioSetting;
        c.setSystemAudioCaptureEnabled = [this](bool enabled) {
            // Recorded before the error and hold checks, so audioPushes lists attempts, including
            // failed and unanswered ones.
            audioPushes.push_back(enabled);
            if (audioPushError) {
                return Future<bool>::failed(std::make_exception_ptr(std::runtime_error(*audioPushError)));
            }
            if (holdAudioPushes) {
                heldPushes.emplace_back();
                return heldPushes.back().future();
            }
            return Future<bool>::completed(true);
        };
        c.delay = [this](std::chrono::milliseconds duration) {
            delays.push_back(duration);
            if (holdDelay) {
                heldDelays.emplace_back();
                return heldDelays.back().future();
            }
            return Future<void>::completed();
        };
        return c;
    }

    // The collaborators count only on the call that creates the service; later calls ignore the
    // argument. A test that needs its own must pass them before anything else touches the service.
    ScreenCaptureService& service(std::optional<ScreenCaptureCollaborators> collaborators = std::nullopt) {
        if (!_service) {
            _service = std::make_unique<ScreenCaptureService>(collaborators ? *collaborators : fakes());
        }
        return *_service;
    }

    std::optional<SharedScreenCapture> start() { return await(service().ensureStarted()); }
    QStringList logged(const QString& source = kSource) const { return log.messages(source); }
    std::vector<std::string> events() const { return *devices.events; }

    zibtest::LogTail log;
    FakeMediaDevices devices;
    Observable<bool> audioSetting{false};
    int wakes = 0;
    std::vector<std::optional<std::string>> displayIds;
    // When set, setStreamingDisplayId still records the id and then fails with this text.
    std::optional<std::string> displayIdError;
    std::vector<bool> audioPushes;
    std::optional<std::string> audioPushError;
    bool holdAudioPushes = false;
    // One entry for each push held, in call order; completing it is the native side's answer,
    // where false means rejected.
    std::vector<Completer<bool>> heldPushes;
    std::vector<std::chrono::milliseconds> delays;
    bool holdDelay = false;
    std::vector<Completer<void>> heldDelays;

private:
    std::unique_ptr<ScreenCaptureService> _service;
};

TEST_F(ScreenCaptureTest, ConcurrentCallersShareOneStartOfTheFirstScreen) {
    // Set before the service is created, so no change is pushed for it and the two pushes checked
    // below come from the start itself.
    audioSetting.set(true);
    holdDelay = true;
    auto first = service().ensureStarted();
    auto second = service().ensureStarted();
    // Both callers get the same future, not just equal results.
    EXPECT_TRUE(first == second);
    // The start has already reached its delay without any event being drained, and only one delay
    // is pending for the two callers.
    ASSERT_EQ(heldDelays.size(), 1u);
    heldDelays[0].complete();

    const auto capture = await(first);
    ASSERT_TRUE(capture);
    ASSERT_EQ(devices.streams.size(), 1u);
    const auto& stream = devices.streams[0];
    EXPECT_EQ(capture->stream, stream);
    EXPECT_EQ(capture->videoTrack, stream->video[0]);
    EXPECT_EQ(capture->audioTrack, stream->audio[0]);
    EXPECT_TRUE(capture->videoTrack->enabled());
    EXPECT_TRUE(capture->audioTrack->enabled());
    EXPECT_EQ(await(second)->stream, stream);

    auto running = service().ensureStarted();
    // With a capture running, the answer is ready at once and no second stream is opened.
    EXPECT_TRUE(running.isCompleted());
    EXPECT_EQ(await(running)->stream, stream);

    EXPECT_EQ(devices.sourceRequests, (std::vector<std::vector<std::string>>{{"screen"}}));
    ASSERT_EQ(devices.requests.size(), 1u);
    const auto& constraints = devices.requests[0];
    EXPECT_EQ(constraints, nlohmann::json::parse(R"({"video": {"deviceId": {"exact": "7"},
        "mandatory": {"minWidth": 1920, "minHeight": 1080, "frameRate": 30.0}}, "audio": true})"));
    // The JSON library compares 1920 and 1920.0 as equal, so the comparison above cannot tell them
    // apart and the number types are checked separately.
    EXPECT_TRUE(constraints["video"]["mandatory"]["minWidth"].is_number_integer());
    EXPECT_TRUE(constraints["video"]["mandatory"]["frameRate"].is_number_float());
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(delays, (std::vector<std::chrono::milliseconds>{500ms}));
    EXPECT_EQ(displayIds, (std::vector<std::optional<std::string>>{"7"}));
    EXPECT_EQ(audioPushes, (std::vector<bool>{true, true})); // before and after the capture
    EXPECT_EQ(logged(), (QStringList{"Capturing screen: Screen 1 (id: 7)", "System audio enabled",
                                     "Screen capture started"}));
}

TEST_F(ScreenCaptureTest, StopDuringStartDiscardsItsCaptureAndALaterCallStartsAfresh) {
    holdDelay = true;
    auto starting = service().ensureStarted();
    auto stopping = service().stop();
    // A repeated stop joins the one in progress.
    EXPECT_TRUE(service().stop() == stopping);
    auto waiting = service().ensureStarted(); // asked while stopping: waits, then starts anew
    EXPECT_FALSE(waiting == starting);

    // Only the first delay stays held. The fresh start behind waiting must pass its own delay
    // unaided, as nothing here would complete it.
    holdDelay = false;
    ASSERT_EQ(heldDelays.size(), 1u);
    heldDelays[0].complete();

    // The interrupted start still opens its stream after the delay, then gives it up: its caller
    // gets nullopt, and the events below belong to stream1 alone.
    EXPECT_EQ(await(starting), std::nullopt);
    await(stopping);
    const auto fresh = await(waiting);
    ASSERT_TRUE(fresh);
    ASSERT_EQ(devices.streams.size(), 2u);
    EXPECT_EQ(fresh->stream, devices.streams[1]);
    EXPECT_EQ(events(), (std::vector<std::string>{"stop audio1", "stop video1", "dispose stream1"}));
    // The interrupted start leaves nothing behind: the fresh capture is the one now shared.
    EXPECT_EQ(await(service().ensureStarted())->stream, devices.streams[1]);
}

TEST_F(ScreenCaptureTest, StopReleasesTheRunningCaptureAndTheNextCallStartsAgain) {
    const auto capture = start();
    ASSERT_TRUE(capture);
    await(service().stop());
    EXPECT_EQ(events(), (std::vector<std::string>{"stop audio1", "stop video1", "dispose stream1"}));
    EXPECT_EQ(logged().last(), "Stopping screen capture");

    await(service().stop()); // nothing running: nothing to release
    // Still 1 after the second stop, so the stream was not disposed twice.
    EXPECT_EQ(devices.streams[0]->disposals, 1);
    const auto again = start();
    ASSERT_EQ(devices.streams.size(), 2u);
    EXPECT_EQ(again->stream, devices.streams[1]);
}

TEST_F(ScreenCaptureTest, AfterShutdownNothingStartsAndTheMediaDevicesAreNotTouched) {
    await(service().shutdown());
    auto started = service().ensureStarted();
    // Refused without waiting: the future is already complete, and the display is not woken
    // either.
    EXPECT_TRUE(started.isCompleted());
    EXPECT_EQ(await(started), std::nullopt);
    EXPECT_FALSE(devices.touched());
    EXPECT_EQ(wakes, 0);
}

TEST_F(ScreenCaptureTest, ShutdownRunsOnceStopsTheCaptureAndTurnsAudioOff) {
    audioSetting.set(true);
    const auto capture = start();
    ASSERT_TRUE(capture);

    auto first = service().shutdown();
    EXPECT_TRUE(service().shutdown() == first);
    // After shutdown has begun, stop hands back the shutdown's own future, so waiting on either
    // covers the whole release.
    EXPECT_TRUE(service().stop() == first);
    // Checked before the await: the track goes silent inside the shutdown call, while the native
    // push and the disposal may still be pending.
    EXPECT_FALSE(capture->audioTrack->enabled()); // at once
    await(first);

    EXPECT_EQ(audioPushes.back(), false);
    EXPECT_EQ(devices.streams[0]->disposals, 1);
    EXPECT_EQ(devices.streams[0]->video[0]->stops, 1);
    // The count is taken after shutdown's own final push of false, so growth from here on could
    // only come from a listener still attached to the setting.
    const auto pushes = audioPushes.size();
    audioSetting.set(false);
    audioSetting.set(true);
    drainEvents();
    EXPECT_EQ(audioPushes.size(), pushes); // no longer listening
}

TEST_F(ScreenCaptureTest, AudioTrackFollowsTheSettingAtOnceAndNativePushesKeepTheirOrder) {
    const auto capture = start();
    ASSERT_TRUE(capture);
    EXPECT_FALSE(capture->audioTrack->enabled());
    // Drops the pushes made by the start, leaving only those caused by the setting below.
    audioPushes.clear();
    holdAudioPushes = true;

    audioSetting.set(true);
    EXPECT_TRUE(capture->audioTrack->enabled());
    audioSetting.set(false);
    EXPECT_FALSE(capture->audioTrack->enabled());
    drainEvents();
    // The track changed twice at once, but native pushes go out one at a time. Sending false
    // before true was answered could let the two land in the wrong order.
    EXPECT_EQ(audioPushes, (std::vector<bool>{true})); // the next waits for this answer

    auto stopping = service().stop();
    drainEvents();
    EXPECT_EQ(devices.streams[0]->disposals, 0); // a stop waits for the last push

    // Answering the first push lets the queued false go out. The stop stays pending because that
    // second push is now the one held.
    heldPushes[0].complete(true);
    drainEvents();
    EXPECT_EQ(audioPushes, (std::vector<bool>{true, false}));
    EXPECT_FALSE(stopping.isCompleted());

    // A rejected push is logged and still counts as answered, so the stop goes on to dispose the
    // stream.
    heldPushes[1].complete(false);
    await(stopping);
    EXPECT_EQ(devices.streams[0]->disposals, 1);
    EXPECT_TRUE(logged().contains("Native audio capture update rejected"));
}

TEST_F(ScreenCaptureTest, AudioSettingWithoutACaptureOnlyPushesToTheNativeSide) {
    service();
    audioSetting.set(true);
    audioPushError = "plug-in gone";
    // The error is in force only during this change, so the test relies on the push reaching the
    // fake before set returns.
    audioSetting.set(false);
    audioPushError.reset();
    audioSetting.set(true);
    drainEvents();
    EXPECT_EQ(audioPushes, (std::vector<bool>{true, false, true})); // a failed push does not stop the chain
    EXPECT_FALSE(devices.touched());
    EXPECT_EQ(logged(), QStringList{"Native audio capture update failed: plug-in gone"});
}

// One scripted start with everything it should leave behind. The log list is complete and in
// order, so an extra line fails the case too.
struct StartCase {
    const char* name;
    std::vector<rtc::DesktopSource> sources;
    int videoTracks;
    int audioTracks;
    bool audioWanted;
    std::optional<std::string> displayMediaError;
    std::optional<std::string> displayIdError;
    bool started;
    QStringList logged;
    std::vector<std::string> events; // what happened to the stream
};

const std::vector<rtc::DesktopSource> kScreen{{"7", "Screen 1", "screen"}};

class StartOutcome : public ScreenCaptureTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartOutcome, LogsAndYields) {
    const StartCase& c = GetParam();
    devices.sources = c.sources;
    devices.videoTracks = c.videoTracks;
    devices.audioTracks = c.audioTracks;
    devices.displayMediaError = c.displayMediaError;
    displayIdError = c.displayIdError;
    // Comes before start() creates the service, so the value is read as the initial setting.
    audioSetting.set(c.audioWanted);

    const auto capture = start();
    EXPECT_EQ(capture.has_value(), c.started);
    EXPECT_EQ(logged(), c.logged);
    EXPECT_EQ(events(), c.events);
    if (capture) {
        // A missing audio track does not fail the start; the capture just carries a null one. A
        // track that exists is kept even when audio is unwanted, only disabled, so that the
        // setting can turn it on later.
        EXPECT_EQ(capture->audioTrack != nullptr, c.audioTracks > 0);
        if (capture->audioTrack) {
            EXPECT_EQ(capture->audioTrack->enabled(), c.audioWanted);
        }
    }
}

const QString kCapturing = QStringLiteral("Capturing screen: Screen 1 (id: 7)");
const QString kStarted = QStringLiteral("Screen capture started");
const std::vector<std::string> kDisposed{"stop audio1", "stop video1", "dispose stream1"};

// The events show how far a start got. If getDisplayMedia fails there is no stream, hence no
// events. If a later step fails, or the stream has no video, the stream already opened is stopped
// and disposed. With no video track, that means "stop audio1" and then "dispose stream1".
INSTANTIATE_TEST_SUITE_P(
    ScreenCapture, StartOutcome,
    ::testing::Values(
        StartCase{"AudioWantedAndPresent",
                  kScreen,
                  1,
                  1,
                  true,
                  {},
                  {},
                  true,
                  {kCapturing, "System audio enabled", kStarted},
                  {}},
        StartCase{"AudioWantedButMissing",
                  kScreen,
                  1,
                  0,
                  true,
                  {},
                  {},
                  true,
                  {kCapturing, "System audio unavailable (requires macOS 13+)", kStarted},
                  {}},
        StartCase{
            "AudioNotWantedTrackKeptOff", kScreen, 1, 1, false, {}, {}, true, {kCapturing, kStarted}, {}},
        StartCase{"NoScreenSources", {}, 1, 1, false, {}, {}, false, {"No screen sources available"}, {}},
        StartCase{"NoVideoTracks",
                  kScreen,
                  0,
                  1,
                  false,
                  {},
                  {},
                  false,
                  {kCapturing, "No video tracks in captured stream"},
                  {"stop audio1", "dispose stream1"}},
        StartCase{"DisplayMediaFails",
                  kScreen,
                  1,
                  1,
                  false,
                  "permission denied",
                  {},
                  false,
                  {kCapturing, "Failed to start screen capture: permission denied"},
                  {}},
        StartCase{"FailureAfterTheStreamDisposesIt",
                  kScreen,
                  1,
                  1,
                  false,
                  {},
                  "window manager broke",
                  false,
                  {kCapturing, "Failed to start screen capture: window manager broke"},
                  kDisposed}),
    [](const auto& info) { return std::string(info.param.name); });

// Three steps are set to fail: the audio stop late, the video stop and the disposal. The expected
// error is that of the audio stop, the first step issued, not the first to fail.
TEST_F(ScreenCaptureTest, DisposalTriesEveryStepIssuingAllStopsFirstAndRaisesTheFirstError) {
    const auto capture = start();
    ASSERT_TRUE(capture);
    auto& stream = *devices.streams[0];
    stream.audio[0]->holdStop = true;
    stream.video[0]->stopError = "video stop failed";
    stream.disposeError = "dispose failed";

    auto stopping = service().stop();
    drainEvents();
    // The video stop is issued while the audio stop is still unanswered, but disposal waits until
    // both have finished.
    EXPECT_EQ(events(), (std::vector<std::string>{"stop audio1", "stop video1"}));
    stream.audio[0]->heldStop.completeError(std::make_exception_ptr(rtc::RtcError("audio stop failed")));

    try {
        await(stopping);
        FAIL() << "the stop should fail";
    } catch (const rtc::RtcError& e) {
        EXPECT_STREQ(e.what(), "audio stop failed");
    }
    // The failed stops did not keep the stream from being disposed.
    EXPECT_EQ(events(), (std::vector<std::string>{"stop audio1", "stop video1", "dispose stream1"}));
    const auto again = start(); // the failed capture is gone all the same
    ASSERT_EQ(devices.streams.size(), 2u);
    EXPECT_EQ(again->stream, devices.streams[1]);
}

// The defaults talk to the native plug-ins over their channels.
struct NativeCase {
    const char* name;
    bool plugins;
    std::string sourceId;
    std::vector<std::string> calls; // "channel method arguments"
    QStringList wakeLogged;
    QStringList windowLogged;
};

class DefaultNativeCalls : public ScreenCaptureTest, public ::testing::WithParamInterface<NativeCase> {
protected:
    // Fresh services: what the last case learned about its plug-ins stays behind.
    DefaultNativeCalls() {
        DisplayWakeService::resetForTesting();
        WindowManagerService::resetForTesting();
    }
    // Runs before the base destructor, whose shutdown may still push over the default channels. By
    // then the calls vector here is gone, so the handlers have to go first.
    ~DefaultNativeCalls() override { ChannelRegistry::shared().clear(); } // the handlers record into this

    // The channel object is a temporary used only to register. The handler stays in place after
    // it, until the registry is cleared.
    void answerOn(const QString& channel) {
        MethodChannel(channel, ChannelSide::native)
            .setMethodCallHandler([this, channel](const MethodCall& call, const MethodResult& result) {
                calls.push_back(channel.toStdString() + " " + call.method.toStdString() + " " +
                                call.arguments.dump());
                // setStreamingDisplayId is answered with null, the other methods with the true
                // they report as success.
                result.success(call.method == "setStreamingDisplayId" ? ChannelValue() : ChannelValue(true));
            });
    }

    std::vector<std::string> calls;
};

TEST_P(DefaultNativeCalls, ReachThePlugInsOrCarryOnWithout) {
    const NativeCase& c = GetParam();
    if (c.plugins) {
        answerOn("app.zibdev.display_wake");
        answerOn("app.zibdev.window_manager");
    }
    devices.sources = {{c.sourceId, "Screen 1", "screen"}};
    auto collaborators = fakes();
    // Null functions make the service fall back to its defaults. The media devices, the delay and
    // the audio setting stay fake, so only the native calls are real.
    collaborators.wakeDisplay = nullptr;
    collaborators.setStreamingDisplayId = nullptr;
    collaborators.setSystemAudioCaptureEnabled = nullptr;
    // Creates the service with these collaborators; otherwise start() would build one from the
    // plain fakes.
    service(collaborators);

    // The start succeeds in all these cases: a bad display id or a missing plug-in costs a log
    // line, not the capture. This differs from StartOutcome, where the injected
    // setStreamingDisplayId returns a failed future and ends the start.
    EXPECT_TRUE(start());
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(logged("DisplayWakeService"), c.wakeLogged);
    EXPECT_EQ(logged("Window"), c.windowLogged);
}

// Must match the compact JSON dump exactly, without spaces. It appears twice per run because audio
// is pushed before the wake and again after the capture opens.
const std::string kAudioOff = R"(app.zibdev.display_wake setSystemAudioCaptureEnabled {"enabled":false})";
const std::string kWake = "app.zibdev.display_wake wakeDisplay null";
const QString kNoAudioPlugIn =
    QStringLiteral("Failed to set system audio capture: No implementation found for "
                   "method setSystemAudioCaptureEnabled on channel "
                   "app.zibdev.display_wake");

// The id travels as a number: source id "7" is sent as 7. "display-A" does not parse, so no window
// manager call is made, though the id is still logged as set. Without plug-ins, the first audio
// push is the only display call to log a failure.
INSTANTIATE_TEST_SUITE_P(
    ScreenCapture, DefaultNativeCalls,
    ::testing::Values(
        NativeCase{"PlugInsAnswer",
                   true,
                   "7",
                   {kAudioOff, kWake, kAudioOff,
                    R"(app.zibdev.window_manager setStreamingDisplayId {"displayId":7})"},
                   {"Display wake result: true"},
                   {"Set streaming display ID: 7"}},
        NativeCase{"NonIntegerDisplayIdIsNotSent",
                   true,
                   "display-A",
                   {kAudioOff, kWake, kAudioOff},
                   {"Display wake result: true"},
                   {"Invalid display ID format: display-A", "Set streaming display ID: display-A"}},
        NativeCase{
            "NoPlugIns",
            false,
            "7",
            {},
            // The display plug-in found missing is not asked again.
            {kNoAudioPlugIn},
            {"setStreamingDisplayId failed: No implementation found for method setStreamingDisplayId on "
             "channel app.zibdev.window_manager"}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
