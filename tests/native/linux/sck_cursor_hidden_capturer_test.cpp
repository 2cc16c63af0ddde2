/*
 * Drives the screen capturer against a fake capture system and a queue whose clock moves only when
 * a test advances it, so delays are checked to the nanosecond without waiting. A test starts the
 * capturer, feeds frames or failures into the newest fake stream, then runs the queue's jobs or
 * advances its time. Results are read from three places: the streams the fake system has
 * collected, the frames the sink received, and the log. The pause, audio and refresh switches are
 * process-wide, so they are reset around each test.
 */
#include "native/linux/sck_cursor_hidden_capturer.h"
#include "native/linux/screen_capture_switches.h"
#include "rtc/gst/gst_runtime.h"
#include "tests/app/core/log_tail.h"
#include "tests/native/linux/fake_capture_system.h"

#include <gtest/gtest.h>

using namespace zib::native;
using namespace zibtest;

namespace {

// Nanoseconds in a millisecond; the queue's clock and the frame timestamps both count nanoseconds.
constexpr std::int64_t kMs = 1'000'000;

// The frame pointer serves only to compare identity, telling a replay from a new picture. It does
// not keep the frame alive.
struct Delivered {
    const I420Frame* frame;
    std::int64_t timestampNs;
    std::int64_t atNs;
};

class RecordingSink : public VideoFrameSink {
public:
    explicit RecordingSink(ManualCaptureQueue& queue)
        : _queue(queue) {}
    void didCaptureVideoFrame(const std::shared_ptr<const I420Frame>& frame,
                              std::int64_t timestampNs) override {
        frames.push_back({frame.get(), timestampNs, _queue.nowNs()});
    }
    std::vector<Delivered> frames;

private:
    ManualCaptureQueue& _queue;
};

// GStreamer has to be initialised before a buffer is allocated. Six bytes are exactly one 2x2 I420
// picture: four luma samples plus one sample for each of the two chroma planes.
std::shared_ptr<const I420Frame> picture() {
    zib::rtc::gst::ensureInitialized();
    return std::make_shared<I420Frame>(gst_buffer_new_allocate(nullptr, 6, nullptr), 2, 2);
}

CaptureError transientError() {
    return {CaptureError::Kind::Transient, "X connection lost"};
}

class CapturerTest : public ::testing::Test {
protected:
    // Some tests call this again inside a loop to get a fresh capturer, system, queue and log for
    // each case. The raw queue pointer is taken before ownership moves into the capturer, and the
    // sink needs it to stamp arrivals.
    void SetUp() override {
        resetScreenCaptureSwitchesForTesting();
        system = std::make_shared<FakeCaptureSystem>();
        auto owned = std::make_unique<ManualCaptureQueue>();
        queue = owned.get();
        sink = std::make_shared<RecordingSink>(*queue);
        capturer = SCKCursorHiddenCapturer::create(sink, system, std::move(owned));
        log.emplace();
    }
    void TearDown() override { resetScreenCaptureSwitchesForTesting(); }

    // Starts at fps and lets the first generation become active.
    void startActive(int fps = 30, bool audio = false) {
        capturer->startCapture(fps, audio);
        queue->advance(SCKCursorHiddenCapturer::kRecoveryDelayNs);
    }
    // The lines logged since SetUp, each ending in a line feed.
    QByteArray newLog() { return (log->lines().join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8(); }
    // Delivers into the newest stream, so a stream must exist already. The capturer handles the
    // frame in a queued job; running the jobs brings it to the sink without moving the clock.
    void sendFrame(std::int64_t presentationNs, std::shared_ptr<const I420Frame> frame = picture()) {
        system->last()->deliver({FrameStatus::Complete, std::move(frame), presentationNs});
        queue->runJobs();
    }

    std::shared_ptr<FakeCaptureSystem> system;
    // Owned by the capturer, so it is valid only as long as the current capturer lives.
    ManualCaptureQueue* queue = nullptr;
    std::shared_ptr<RecordingSink> sink;
    std::shared_ptr<SCKCursorHiddenCapturer> capturer;
    std::optional<LogTail> log;
};

TEST_F(CapturerTest, StartsOneGenerationAfterTheRecoveryDelayAtTheDisplaysFullSize) {
    capturer->startCapture(30, false);
    // Stopping one nanosecond short and then adding it pins the delay exactly: no stream is
    // created early, and one is there on time.
    queue->advance(SCKCursorHiddenCapturer::kRecoveryDelayNs - 1);
    EXPECT_TRUE(system->streams.empty());
    queue->advance(1);
    ASSERT_EQ(system->streams.size(), 1u);
    const auto& configuration = system->last()->configuration;
    EXPECT_TRUE(configuration.video);
    EXPECT_FALSE(configuration.captureAudio);
    EXPECT_EQ(configuration.width, 1920);
    EXPECT_EQ(configuration.height, 1080);
    EXPECT_EQ(configuration.frameIntervalNs, 1'000'000'000 / 30);
    EXPECT_EQ(system->userActivity, 1);

    // The different rate and the sound request are both ignored, and no second stream appears even
    // after five more seconds.
    capturer->startCapture(60, true); // a second start changes nothing
    queue->advance(5'000 * kMs);
    EXPECT_EQ(system->streams.size(), 1u);
    EXPECT_TRUE(newLog().contains("[SCKCursorHiddenCapturer] Starting capture generation 1\n"));
    EXPECT_TRUE(newLog().contains("[SCKCursorHiddenCapturer] Capture active generation 1 mode=video\n"));
}

TEST_F(CapturerTest, FrameRateIsClampedToOneToSixty) {
    // The interval is a whole division of one second by the clamped rate: -5 and 0 give
    // 1'000'000'000 ns, and 120 gives the 16'666'666 ns of 60 fps.
    const struct {
        int requested;
        int expectedFps;
    } cases[] = {{-5, 1}, {0, 1}, {1, 1}, {2, 2}, {30, 30}, {60, 60}, {120, 60}};
    for (const auto& c : cases) {
        SetUp();
        startActive(c.requested);
        ASSERT_EQ(system->streams.size(), 1u) << c.requested;
        EXPECT_EQ(system->last()->configuration.frameIntervalNs, 1'000'000'000 / c.expectedFps)
            << c.requested;
    }
}

TEST_F(CapturerTest, OutputTimestampsNeverGoBackAndAdvanceByAtLeastOneMillisecond) {
    startActive();
    const std::int64_t base = 5'000 * kMs;
    // With base at 5000 ms, the second to fourth pictures arrive with times that repeat, go back,
    // or move on by only half a millisecond. Their outputs must be at least 5001, 5002 and 5003
    // ms. The fifth, at 5040 ms, is already far enough ahead and keeps its own time.
    for (std::int64_t presentation : {base, base, base - 3 * kMs, base + kMs / 2, base + 40 * kMs}) {
        sendFrame(presentation);
        queue->advance(kMs);
    }
    ASSERT_EQ(sink->frames.size(), 5u);
    EXPECT_EQ(sink->frames[0].timestampNs, base);
    for (std::size_t i = 1; i < sink->frames.size(); ++i) {
        // The previous timestamp is cut to whole milliseconds before one is added, so the rule is
        // that each output falls in a later millisecond than the one before.
        EXPECT_GE(sink->frames[i].timestampNs, sink->frames[i - 1].timestampNs / kMs * kMs + kMs) << i;
    }
    EXPECT_EQ(sink->frames[4].timestampNs, base + 40 * kMs);
}

TEST_F(CapturerTest, StillScreenReplaysEvery200MsAndTheNextFreshFrameIsSentTwice) {
    startActive(30);
    // The clock's current time serves as the presentation time, so replay timestamps can be
    // compared with the time that has passed since.
    const std::int64_t fresh = queue->nowNs();
    sendFrame(fresh);
    system->last()->deliver({FrameStatus::Idle, nullptr, -1}); // idle statuses keep the replay
    queue->advance(199 * kMs);
    EXPECT_EQ(sink->frames.size(), 1u);
    queue->advance(1 * kMs);
    ASSERT_EQ(sink->frames.size(), 2u);
    // A replay hands on the very same frame object with a timestamp 200 ms later, not a copy of
    // the picture.
    EXPECT_EQ(sink->frames[1].frame, sink->frames[0].frame);
    EXPECT_EQ(sink->frames[1].timestampNs, fresh + 200 * kMs);
    queue->advance(200 * kMs);
    ASSERT_EQ(sink->frames.size(), 3u);
    EXPECT_EQ(sink->frames[2].timestampNs, fresh + 400 * kMs);

    // A new picture ends the still phase and is itself sent once more soon after. At 30 fps the
    // interval of 33.3 ms rounds up to 34, and the extra millisecond makes 35, so nothing may come
    // at 34 ms. The ordinary 200 ms replay would be far too late to explain the fifth delivery.
    auto next = picture();
    sendFrame(queue->nowNs(), next);
    ASSERT_EQ(sink->frames.size(), 4u);
    queue->advance(34 * kMs);
    EXPECT_EQ(sink->frames.size(), 4u);
    queue->advance(1 * kMs); // 35 ms at 30 fps: one frame interval in whole ms, plus one
    ASSERT_EQ(sink->frames.size(), 5u);
    EXPECT_EQ(sink->frames[4].frame, next.get());
    EXPECT_GE(sink->frames[4].timestampNs, sink->frames[3].timestampNs + 35 * kMs);
}

TEST_F(CapturerTest, NonIdleStatusesDropTheReplay) {
    startActive();
    sendFrame(queue->nowNs());
    // Unlike Idle, Blank forgets the last picture. Had it been kept, the second that follows would
    // have brought five replays.
    system->last()->deliver({FrameStatus::Blank, nullptr, -1});
    queue->advance(1'000 * kMs);
    EXPECT_EQ(sink->frames.size(), 1u);
}

TEST_F(CapturerTest, TransientFailuresBackOffThenWaitForARefresh) {
    startActive();
    // Milliseconds before each retry, doubling from 500. Every restart here succeeds, yet the
    // delays keep growing, because a start alone does not restore the budget.
    const std::int64_t delays[] = {500, 1'000, 2'000, 4'000, 8'000};
    for (int attempt = 0; attempt < 5; ++attempt) {
        const std::size_t before = system->streams.size();
        system->last()->fail(transientError());
        // Lets the capturer handle the failure without moving the clock, so the delay below is
        // measured from the moment of failure.
        queue->runJobs();
        EXPECT_TRUE(system->last()->stopped);
        queue->advance(delays[attempt] * kMs - 1);
        EXPECT_EQ(system->streams.size(), before) << attempt;
        queue->advance(1);
        EXPECT_EQ(system->streams.size(), before + 1) << attempt;
    }
    const QByteArray log = newLog();
    for (const char* line :
         {"Transient recovery attempt 1/5 in 0.5s", "Transient recovery attempt 2/5 in 1.0s",
          "Transient recovery attempt 3/5 in 2.0s", "Transient recovery attempt 4/5 in 4.0s",
          "Transient recovery attempt 5/5 in 8.0s"}) {
        EXPECT_TRUE(log.contains(QByteArray("[SCKCursorHiddenCapturer] ") + line + "\n")) << line;
    }
    EXPECT_TRUE(log.contains("[SCKCursorHiddenCapturer] Stream stopped with error: X connection lost\n"));

    const std::size_t exhaustedAt = system->streams.size();
    // The sixth failure finds all five attempts spent, so even a minute brings no new stream.
    system->last()->fail(transientError());
    queue->advance(60'000 * kMs);
    EXPECT_EQ(system->streams.size(), exhaustedAt);
    EXPECT_TRUE(newLog().contains(
        "[SCKCursorHiddenCapturer] Transient recovery exhausted; awaiting wake or explicit refresh\n"));

    // An explicit refresh gets past the exhausted state and restarts after the short recovery
    // delay instead of a backoff delay.
    EXPECT_TRUE(RefreshScreenCapture());
    queue->advance(SCKCursorHiddenCapturer::kRecoveryDelayNs);
    EXPECT_EQ(system->streams.size(), exhaustedAt + 1);
}

TEST_F(CapturerTest, ThirtySecondsOfHealthyCaptureRestoreTheRetryBudget) {
    startActive();
    // Four failures use up the delays of 0.5, 1, 2 and 4 s. Ten seconds cover each delay, but the
    // healthy time left over, at most 9.5 s, is too short to restore the budget.
    for (int attempt = 0; attempt < 4; ++attempt) {
        system->last()->fail(transientError());
        queue->advance(10'000 * kMs);
    }
    queue->advance(SCKCursorHiddenCapturer::kHealthyResetNs);
    system->last()->fail(transientError());
    queue->runJobs();
    // The next failure counts as attempt 1 again; without the reset it would have been attempt 5
    // with an 8 s delay.
    EXPECT_TRUE(newLog().endsWith("Transient recovery attempt 1/5 in 0.5s\n"));
}

TEST_F(CapturerTest, FailuresThatNeedTheUserWaitForAnExplicitResume) {
    const struct {
        CaptureError::Kind kind;
        bool retried;
    } cases[] = {{CaptureError::Kind::UserStopped, false},
                 {CaptureError::Kind::Permanent, false},
                 {CaptureError::Kind::AudioFailed, false}, // no sound captured: retrying cannot help
                 {CaptureError::Kind::Transient, true}};
    // Twenty seconds are ample for the first retry of 0.5 s, so only the transient case has a
    // second stream by then. The refresh then adds one stream in every case, even the transient
    // one, whose stream is already running again: a refresh rebuilds a working capture too.
    for (const auto& c : cases) {
        SetUp();
        startActive();
        system->last()->fail({c.kind, "failure"});
        queue->advance(20'000 * kMs);
        EXPECT_EQ(system->streams.size(), c.retried ? 2u : 1u) << static_cast<int>(c.kind);
        RefreshScreenCapture();
        queue->advance(SCKCursorHiddenCapturer::kRecoveryDelayNs);
        EXPECT_EQ(system->streams.size(), c.retried ? 3u : 2u) << static_cast<int>(c.kind);
    }
}

TEST_F(CapturerTest, FailedStartsAndMissingDisplaysTakeTheFailurePath) {
    // The first start is refused, yet its stream still counts in the system's list, which is why
    // the last check expects one stream.
    system->nextStartErrors.push_back(transientError());
    startActive();
    queue->runJobs();
    EXPECT_TRUE(newLog().contains("[SCKCursorHiddenCapturer] Failed to start capture: X connection lost\n"));
    EXPECT_TRUE(newLog().contains("Transient recovery attempt 1/5 in 0.5s"));

    // The display disappears while the retry is pending. The retry looks for a display before it
    // makes a stream, so it fails without adding one, and this kind of failure schedules no
    // further attempt.
    system->displays.clear();
    queue->advance(500 * kMs);
    EXPECT_TRUE(newLog().contains("[SCKCursorHiddenCapturer] Failed to get displays: no display\n"));
    queue->advance(60'000 * kMs);
    EXPECT_EQ(system->streams.size(), 1u); // no display is not retried
}

TEST_F(CapturerTest, PauseStopsVideoAndResumeRebuildsIt) {
    startActive();
    sendFrame(queue->nowNs());
    // The pause is a process-wide switch that takes no capturer, yet it reaches the running one.
    SetScreenCaptureVideoPaused(true);
    EXPECT_TRUE(IsScreenCaptureVideoPaused());
    queue->advance(5'000 * kMs);
    EXPECT_TRUE(system->last()->stopped);
    EXPECT_EQ(system->streams.size(), 1u); // no sound to keep: no stream at all
    EXPECT_EQ(sink->frames.size(), 1u);    // and no replays

    SetScreenCaptureVideoPaused(false);
    // Resuming builds a new stream after the same recovery delay as a first start; the stopped one
    // is not revived.
    queue->advance(SCKCursorHiddenCapturer::kRecoveryDelayNs);
    ASSERT_EQ(system->streams.size(), 2u);
    EXPECT_TRUE(system->last()->configuration.video);
    sendFrame(queue->nowNs());
    EXPECT_EQ(sink->frames.size(), 2u);
}

TEST_F(CapturerTest, WithSoundAPauseKeepsAnAudioOnlyStream) {
    startActive(30, true);
    EXPECT_TRUE(system->last()->configuration.captureAudio);
    // A pause cannot strip video from the running stream: a second generation replaces it, with a
    // token 2x2 size and one frame a second, so sound goes on at little cost.
    SetScreenCaptureVideoPaused(true);
    queue->advance(SCKCursorHiddenCapturer::kRecoveryDelayNs);
    ASSERT_EQ(system->streams.size(), 2u);
    const auto& audioOnly = system->last()->configuration;
    EXPECT_FALSE(audioOnly.video);
    EXPECT_TRUE(audioOnly.captureAudio);
    EXPECT_EQ(audioOnly.width, 2);
    EXPECT_EQ(audioOnly.height, 2);
    EXPECT_EQ(audioOnly.frameIntervalNs, 1'000'000'000);
    EXPECT_TRUE(newLog().contains("Capture active generation 2 mode=audio-only\n"));
}

// The arguments of displaySleepChanged are asleep and system sleep, the same order in which the
// sleep monitor tells its listeners. With sound, the first stream runs on untouched and waking has
// nothing to rebuild, so the count stays at one. Without sound it is stopped, and waking makes the
// second.
TEST_F(CapturerTest, DisplaySleepStopsVideoUnlessSoundKeepsTheStreamAndWakeRebuildsIt) {
    for (bool audio : {false, true}) {
        SetUp();
        startActive(30, audio);
        capturer->displaySleepChanged(true, false);
        queue->advance(5'000 * kMs);
        EXPECT_EQ(system->last()->stopped, !audio) << audio;
        EXPECT_EQ(system->streams.size(), 1u) << audio;

        capturer->displaySleepChanged(false, false);
        queue->advance(SCKCursorHiddenCapturer::kRecoveryDelayNs);
        EXPECT_EQ(system->streams.size(), audio ? 1u : 2u) << audio;
        EXPECT_TRUE(system->last()->configuration.video) << audio;
    }
}

TEST_F(CapturerTest, SystemSleepStopsEvenWithSound) {
    startActive(30, true);
    // With the system itself going to sleep, sound no longer keeps the stream, so waking has to
    // build a new one.
    capturer->displaySleepChanged(true, true);
    queue->advance(5'000 * kMs);
    EXPECT_TRUE(system->last()->stopped);
    capturer->displaySleepChanged(false, true);
    queue->advance(SCKCursorHiddenCapturer::kRecoveryDelayNs);
    EXPECT_EQ(system->streams.size(), 2u);
}

TEST_F(CapturerTest, AudioSwitchOverridesTheWishOnceSet) {
    startActive(30, true);
    EXPECT_TRUE(system->last()->configuration.captureAudio);
    EXPECT_TRUE(SetScreenCaptureAudioEnabled(false));
    queue->advance(SCKCursorHiddenCapturer::kRecoveryDelayNs);
    ASSERT_EQ(system->streams.size(), 2u);
    EXPECT_FALSE(system->last()->configuration.captureAudio);
    // The argument is the wish given at start. Once the switch has been set it no longer counts,
    // so a wish of true still yields false.
    EXPECT_FALSE(SCKDesiredAudio(true));
}

TEST_F(CapturerTest, StopWhileStartingCompletesOnlyAfterThatStreamStopped) {
    // Keeps the start unanswered, so the stop arrives while the stream is neither running nor
    // failed.
    system->autoAnswer = false;
    capturer->startCapture(30, false);
    queue->advance(SCKCursorHiddenCapturer::kRecoveryDelayNs);
    auto starting = system->last();
    ASSERT_TRUE(starting && starting->started);
    bool completed = false;
    capturer->stopCapture([&] { completed = true; });
    queue->runJobs();
    EXPECT_FALSE(completed);
    // The stop is held back until the start is answered, and the completion waits with it; a
    // caller told earlier could go on while a stream was still coming up.
    EXPECT_FALSE(starting->stopped);

    starting->answerStart();
    queue->runJobs();
    EXPECT_TRUE(starting->stopped);
    EXPECT_TRUE(completed);
    // The start's answer comes after the stop, so this generation must not be announced as active.
    EXPECT_FALSE(newLog().contains("Capture active"));
    EXPECT_FALSE(RefreshScreenCapture()); // no longer live
}

} // namespace
