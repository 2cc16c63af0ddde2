/*
 * Captures the screen of a private X server and checks the pictures, their timing and the log. A
 * separate process paints coloured bars on that server; the capturer grabs them on its queue's
 * thread and hands I420 frames to a FrameRecorder, and the test thread polls that, converts the
 * latest frame to RGB and compares colours. The last fixture sends the same screen through an
 * encoder and a decoder instead, and the system sound with it. The pause, refresh and audio
 * switches are shared by the whole process, so they are reset between tests.
 */
#include "native/linux/sck_cursor_hidden_capturer.h"
#include "native/linux/screen_capture_switches.h"
#include "native/linux/thread_capture_queue.h"
#include "native/linux/x11_capture_backend.h"
#include "native/linux/x11_capture_stream.h"
#include "rtc/gst/gst_media_devices.h"
#include "rtc/gst/gst_runtime.h"
#include "tests/app/core/log_tail.h"
#include "tests/rtc/media_loopback.h"
#include "tests/support/pattern_window_process.h"
#include "tests/support/pulse_server.h"
#include "tests/support/tone.h"
#include "tests/support/x_server.h"

#include <gst/video/video.h>
#include <gtest/gtest.h>
#include <mutex>
#include <xcb/xcb.h>

using namespace zib::native;
using namespace zibtest;
using namespace std::chrono_literals;

namespace {

// The bars never come back exactly: I420 stores colour at half resolution and VP8 loses some more.
constexpr int kColourTolerance = 40;

// Runs the event loop for period.
void waitFor(std::chrono::milliseconds period) {
    (void)waitUntil([] { return false; }, period);
}

// The frames a capturer delivers, from its queue's thread.
class FrameRecorder : public VideoFrameSink {
public:
    // Runs on the capture thread while the test thread reads the counters, hence the lock here and
    // in the getters.
    void didCaptureVideoFrame(const std::shared_ptr<const I420Frame>& frame, std::int64_t) override {
        std::lock_guard lock(_mutex);
        ++_count;
        // A replay delivers the same frame object again, so comparing pointers tells a new grab
        // from a repeat: frames A, A, B give a count of 3 and 2 distinct. _latest keeps the
        // previous frame alive, so a new one cannot turn up at its address and pass for a repeat.
        if (frame != _latest) {
            ++_distinct;
        }
        _latest = frame;
    }
    std::size_t count() const {
        std::lock_guard lock(_mutex);
        return _count;
    }
    // Frames that were new pictures rather than a repeat of the previous one.
    std::size_t distinct() const {
        std::lock_guard lock(_mutex);
        return _distinct;
    }
    // Returns a share of the frame, so it stays valid when newer ones arrive. Null until the first
    // frame.
    std::shared_ptr<const I420Frame> latest() const {
        std::lock_guard lock(_mutex);
        return _latest;
    }

private:
    mutable std::mutex _mutex;
    std::size_t _count = 0;
    std::size_t _distinct = 0;
    std::shared_ptr<const I420Frame> _latest;
};

// Wraps the frame's buffer in a sample and lets GStreamer convert it. If a step fails, the image
// is returned without a size or pixels being set, and showsBars() reports a width of 0 as "no
// picture".
RgbImage toRgb(const I420Frame& frame) {
    GstVideoInfo info;
    gst_video_info_set_format(&info, GST_VIDEO_FORMAT_I420, frame.width(), frame.height());
    // Without this GStreamer would assume BT.709 for a picture of 1080 lines and the bars would
    // come out in shifted colours.
    gst_video_colorimetry_from_string(&info.colorimetry, GST_VIDEO_COLORIMETRY_BT601);
    GstCaps* caps = gst_video_info_to_caps(&info);
    // The sample takes its own references to the buffer and the caps, so the caps can be let go
    // right away.
    GstSample* sample = gst_sample_new(frame.buffer(), caps, nullptr, nullptr);
    gst_caps_unref(caps);
    GstCaps* rgbCaps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "RGB", nullptr);
    GstSample* converted = gst_video_convert_sample(sample, rgbCaps, 5 * GST_SECOND, nullptr);
    gst_caps_unref(rgbCaps);
    gst_sample_unref(sample);
    RgbImage image;
    GstVideoInfo rgbInfo;
    GstVideoFrame mapped;
    if (converted && gst_video_info_from_caps(&rgbInfo, gst_sample_get_caps(converted)) &&
        gst_video_frame_map(&mapped, &rgbInfo, gst_sample_get_buffer(converted), GST_MAP_READ)) {
        image.width = frame.width();
        image.height = frame.height();
        image.pixels.resize(static_cast<std::size_t>(image.stride()) * image.height);
        const auto* data = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&mapped, 0));
        for (int y = 0; y < image.height; ++y) {
            // Copied row by row because GStreamer pads RGB rows to a multiple of four bytes: 1366
            // pixels are 4098 bytes but take up 4100. One copy of the whole block would slant such
            // a picture.
            std::copy_n(data + static_cast<std::size_t>(y) * GST_VIDEO_FRAME_PLANE_STRIDE(&mapped, 0),
                        image.stride(),
                        image.pixels.begin() + static_cast<std::ptrdiff_t>(y) * image.stride());
        }
        gst_video_frame_unmap(&mapped);
    }
    // Separate from the unmapping above, since the conversion can succeed and the mapping still
    // fail.
    if (converted) {
        gst_sample_unref(converted);
    }
    return image;
}

// The colour at the middle of each bar, a little below the top, where a
// scaled or compressed picture is still the bar's own colour.
::testing::AssertionResult showsBars(const RgbImage& image) {
    if (image.width == 0) {
        return ::testing::AssertionFailure() << "no picture";
    }
    for (int bar = 0; bar < 8; ++bar) {
        // The middle of the bar stays clear of the edges, where scaling mixes neighbouring
        // colours. For the last bar this asks barStart() for bar 8, the right-hand end of the
        // picture.
        const int x = (barStart(bar, image.width) + barStart(bar + 1, image.width)) / 2;
        // For 1080 lines these are 270, 540 and 810, so a picture that is right in just one part
        // does not pass.
        for (int y : {image.height / 4, image.height / 2, image.height * 3 / 4}) {
            const Rgb seen = image.at(x, y);
            if (!nearColour(seen, kBarColours[static_cast<std::size_t>(bar)], kColourTolerance)) {
                return ::testing::AssertionFailure()
                       << "bar " << bar << " at " << x << "," << y << " is " << int(seen.r) << ","
                       << int(seen.g) << "," << int(seen.b);
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// Puts the pointer over (x, y) of the root window, where a capture that drew
// the cursor would show it.
void movePointer(const QString& display, int x, int y) {
    xcb_connection_t* connection = xcb_connect(display.toUtf8().constData(), nullptr);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    // With no source window the move is unconditional, and with the root as destination x and y
    // are absolute.
    xcb_warp_pointer(connection, XCB_NONE, screen->root, 0, 0, 0, 0, static_cast<std::int16_t>(x),
                     static_cast<std::int16_t>(y));
    // The reply is thrown away; waiting for it is the point. It sends the buffered requests, and
    // as the server handles them in order, the pointer has moved once it arrives. Disconnecting
    // straight away could lose the move.
    free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    xcb_disconnect(connection);
}

class X11CaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        zib::rtc::gst::ensureInitialized();
        // Done before and after each test, so that a test which ends early with capture paused
        // does not affect the next.
        resetScreenCaptureSwitchesForTesting();
        ASSERT_TRUE(server.startXvfb(1920, 1080)) << server.errorString().toStdString();
        showPattern();
        system = std::make_shared<X11CaptureSystem>(server.display().toStdString());
    }
    void TearDown() override {
        // Stays null in tests that never call startCapture(), which then have nothing to stop.
        if (capturer) {
            bool stopped = false;
            std::mutex mutex;
            capturer->stopCapture([&] {
                std::lock_guard lock(mutex);
                stopped = true;
            });
            // The callback writes to local variables here, perhaps from the capture thread, so the
            // wait has to come before they go out of scope.
            EXPECT_TRUE(waitUntil([&] {
                std::lock_guard lock(mutex);
                return stopped;
            }));
            capturer.reset();
        }
        resetScreenCaptureSwitchesForTesting();
    }
    // Also called after a server restart, because the old window went down with its server. The
    // assignment replaces the old process with a new one.
    void showPattern() {
        window = std::make_unique<PatternWindowProcess>(server.environment());
        ASSERT_TRUE(window->start()) << window->errorOutput().toStdString();
        ASSERT_TRUE(window->bars()) << window->errorOutput().toStdString();
    }
    void startCapture(int fps = 30) {
        capturer = SCKCursorHiddenCapturer::create(
            recorder, system, std::make_unique<ThreadCaptureQueue>(QStringLiteral("test-video-capture")));
        capturer->startCapture(fps, false);
        // Tests may use recorder->latest() without a null check after this has succeeded.
        ASSERT_TRUE(waitUntil([&] { return recorder->count() > 0; }, 30s));
    }
    // No frame for a while: how many arrived in it.
    std::size_t framesDuring(std::chrono::milliseconds period) {
        // Works with the difference, so frames from before the call do not matter.
        const auto before = recorder->count();
        waitFor(period);
        return recorder->count() - before;
    }

    LogTail log;
    XServer server;
    std::unique_ptr<PatternWindowProcess> window;
    std::shared_ptr<X11CaptureSystem> system;
    std::shared_ptr<FrameRecorder> recorder = std::make_shared<FrameRecorder>();
    std::shared_ptr<SCKCursorHiddenCapturer> capturer;
};

TEST_F(X11CaptureTest, FramesShowTheScreenAtItsFullSizeWithoutTheCursor) {
    // The pointer's tip is 40 pixels inside the bar. The loops below check the 24 by 24 pixels to
    // the right of it and downwards, where an arrow would be drawn.
    movePointer(server.display(), barStart(2, 1920) + 40, 540); // over the cyan bar
    startCapture();
    const auto frame = recorder->latest();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width(), 1920);
    EXPECT_EQ(frame->height(), 1080);
    const RgbImage image = toRgb(*frame);
    EXPECT_TRUE(showsBars(image));
    for (int dx = 0; dx < 24; ++dx) {
        for (int dy = 0; dy < 24; ++dy) {
            // An assertion that ends the test, as a drawn cursor could otherwise report up to 576
            // pixels one by one.
            ASSERT_TRUE(
                nearColour(image.at(barStart(2, 1920) + 40 + dx, 540 + dy), kBarColours[2], kColourTolerance))
                << "cursor drawn at +" << dx << ",+" << dy;
        }
    }
    EXPECT_TRUE(log.lines().join('\n').contains(
        QStringLiteral("[SCKCursorHiddenCapturer] Capture active generation 1 mode=video")));
}

TEST_F(X11CaptureTest, AStillScreenIsReplayedWithoutNewGrabsAndAChangeIsCaptured) {
    startCapture();
    ASSERT_TRUE(waitUntil([&] { return recorder->count() >= 3; }, 10s)); // the first frame, then replays
    const auto distinct = recorder->distinct();
    const auto replays = framesDuring(1000ms);
    // At one replay every 200 ms a second holds about five; asking for two leaves room for a busy
    // machine.
    EXPECT_GE(replays, 2u); // about one every 200 ms, however slow the machine
    EXPECT_EQ(recorder->distinct(), distinct);

    ASSERT_TRUE(window->fill({0, 0, 255}));
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto frame = recorder->latest();
            return nearColour(toRgb(*frame).at(960, 540), {0, 0, 255}, kColourTolerance);
        },
        10s));
}

TEST_F(X11CaptureTest, PauseStopsFramesResumeAndRefreshBringThemBack) {
    startCapture();
    SetScreenCaptureVideoPaused(true);
    waitFor(300ms); // a frame already queued may still arrive
    EXPECT_EQ(framesDuring(1000ms), 0u);

    SetScreenCaptureVideoPaused(false);
    // Each poll spends 300 ms counting, longer than the 200 ms between replays, so one round can
    // be enough even on a still screen.
    EXPECT_TRUE(waitUntil([&] { return framesDuring(300ms) > 0; }, 10s));

    // Taken after resuming, so that a picture grabbed by the resume itself is less likely to pass
    // for the refresh.
    const auto distinct = recorder->distinct();
    EXPECT_TRUE(RefreshScreenCapture());
    EXPECT_TRUE(
        waitUntil([&] { return recorder->distinct() > distinct; }, 10s)); // a fresh grab, not a replay
}

TEST_F(X11CaptureTest, RecoversAfterTheXServerRestarts) {
    startCapture();
    server.kill();
    // Waits until the loss has been noticed before the server comes back; otherwise the restart
    // could race with the error this test is about.
    ASSERT_TRUE(log.waitFor(QStringLiteral("SCKCursorHiddenCapturer"),
                            QStringLiteral("Stream stopped with error: X connection lost"), 30s));
    ASSERT_TRUE(server.restart()) << server.errorString().toStdString();
    showPattern();
    // Counts new pictures and not frames, because a replay of the old picture would raise the
    // count without any recovery.
    const auto before = recorder->distinct();
    ASSERT_TRUE(waitUntil([&] { return recorder->distinct() > before; }, 60s));
    EXPECT_TRUE(showsBars(toRgb(*recorder->latest())));
    EXPECT_TRUE(log.lines().join('\n').contains(QStringLiteral("Transient recovery attempt 1/5 in 0.5s")));
}

TEST_F(X11CaptureTest, FiveFailuresExhaustTheRetriesAndARefreshStartsAgain) {
    startCapture();
    server.kill();
    // The five delays double from 0.5 s and add up to 15.5 s, so 60 s leaves ample time for the
    // attempts themselves.
    ASSERT_TRUE(log.waitFor(QStringLiteral("SCKCursorHiddenCapturer"),
                            QStringLiteral("Transient recovery exhausted; awaiting wake or explicit refresh"),
                            60s));
    for (const char* delay : {"1/5 in 0.5s", "2/5 in 1.0s", "3/5 in 2.0s", "4/5 in 4.0s", "5/5 in 8.0s"}) {
        EXPECT_TRUE(log.lines().join('\n').contains(QStringLiteral("Transient recovery attempt ") + delay))
            << delay;
    }
    ASSERT_TRUE(server.restart()) << server.errorString().toStdString();
    showPattern();
    const auto before = recorder->distinct();
    // The server and its window are back by now, so silence here comes from the used-up retries
    // and not from a missing screen.
    EXPECT_EQ(framesDuring(1000ms), 0u); // nothing restarts by itself
    EXPECT_TRUE(RefreshScreenCapture());
    EXPECT_TRUE(waitUntil([&] { return recorder->distinct() > before; }, 30s));
}

// A display area that the X server reports is outside input: one too large
// for a sane shared memory segment is refused before any is made.
TEST_F(X11CaptureTest, AnAbsurdDisplayAreaIsRefused) {
    std::optional<CaptureError> result;
    std::mutex mutex;
    ThreadCaptureQueue queue(QStringLiteral("test-video-capture"));
    // One past the limit, to test the boundary itself. Area and configuration use the same size,
    // so a mismatch between them cannot be the reason for the refusal.
    const int huge = X11CaptureStream::kMaxDimension + 1;
    StreamConfiguration configuration;
    configuration.frameIntervalNs = 33'000'000;
    configuration.width = huge;
    configuration.height = huge;
    configuration.video = true;
    // Goes to the stream directly, without a capturer, to see the error as start() reports it.
    auto stream = system->createStream(queue, {"crtc-1", 0, 0, huge, huge}, configuration, {});
    bool answered = false;
    stream->start([&](std::optional<CaptureError> error) {
        std::lock_guard lock(mutex);
        result = error;
        answered = true;
    });
    ASSERT_TRUE(waitUntil(
        [&] {
            std::lock_guard lock(mutex);
            return answered;
        },
        10s));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->kind, CaptureError::Kind::Permanent);
    EXPECT_NE(result->message.find("cannot be captured"), std::string::npos) << result->message;
}

TEST(X11CaptureResize, FramesFollowTheOutputToItsNewSize) {
    if (const QString why = XServer::dummyXorgUnavailable(); !why.isEmpty()) {
        GTEST_SKIP() << why.toStdString();
    }
    zib::rtc::gst::ensureInitialized();
    XServer server;
    ASSERT_TRUE(server.startDummyXorg()) << server.errorString().toStdString();
    PatternWindowProcess window(server.environment());
    ASSERT_TRUE(window.start()) << window.errorOutput().toStdString();
    ASSERT_TRUE(window.followScreenSize());
    ASSERT_TRUE(window.bars());
    const QSize first = server.screenSize();
    auto recorder = std::make_shared<FrameRecorder>();
    auto capturer = SCKCursorHiddenCapturer::create(
        recorder, std::make_shared<X11CaptureSystem>(server.display().toStdString()),
        std::make_unique<ThreadCaptureQueue>(QStringLiteral("test-video-capture")));
    capturer->startCapture(30, false);
    ASSERT_TRUE(waitUntil([&] { return recorder->count() > 0; }, 30s));
    EXPECT_EQ(recorder->latest()->width(), first.width());

    // The next line makes sure that this mode differs from the first; otherwise the wait for the
    // new size would succeed without any resize.
    const QSize next = XServer::dummyModes().back();
    ASSERT_NE(next, first);
    ASSERT_TRUE(server.resize(next.width(), next.height())) << server.errorString().toStdString();
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto frame = recorder->latest();
            return frame->width() == next.width() && frame->height() == next.height();
        },
        30s));
    waitFor(500ms); // the window repaints at the new size
    // Tried repeatedly, because frames of the new size can still show the window half repainted.
    EXPECT_TRUE(waitUntil([&] { return showsBars(toRgb(*recorder->latest())); }, 10s));
    capturer->stopCapture({});
    resetScreenCaptureSwitchesForTesting();
}

// Display media through the WebRTC layer: the picture an encoder sends and a
// decoder at the far end shows, and the system sound.
class X11DisplayMediaTest : public X11CaptureTest {
protected:
    std::shared_ptr<zib::rtc::MediaStream> openDisplayMedia(bool audio) {
        devices = std::make_unique<GstMediaDevices>(
            std::make_unique<X11CaptureBackend>(server.display().toStdString()));
        const auto sources = await(devices->desktopSources({"screen"}));
        EXPECT_EQ(sources.size(), 1u);
        // Asks for exactly the screen just listed, by its id, at 30 frames a second.
        return await(devices->getDisplayMedia(
            {{"video", {{"deviceId", {{"exact", sources.at(0).id}}}, {"mandatory", {{"frameRate", 30}}}}},
             {"audio", audio}}));
    }
    static GstMediaTrack& gstTrack(const std::shared_ptr<zib::rtc::MediaStreamTrack>& track) {
        // The cast to a reference throws for any other kind of track, which fails the test at
        // once.
        return dynamic_cast<GstMediaTrack&>(*track);
    }
    void TearDown() override {
        // The stream is null if the test failed before opening it; the empty list of the same type
        // then skips the loop. Tracks are stopped before the base class resets the switches.
        for (const auto& track : stream ? stream->videoTracks() : decltype(stream->videoTracks()){}) {
            await(track->stop());
        }
        for (const auto& track : stream ? stream->audioTracks() : decltype(stream->audioTracks()){}) {
            await(track->stop());
        }
        X11CaptureTest::TearDown();
    }

    std::unique_ptr<GstMediaDevices> devices;
    std::shared_ptr<zib::rtc::MediaStream> stream;
};

TEST_F(X11DisplayMediaTest, TheDecodedPictureShowsTheScreen) {
    stream = openDisplayMedia(false);
    Loopback loop(gstTrack(stream->videoTracks().at(0)), "video/VP8");
    ASSERT_TRUE(loop.decodesMore(5));
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto picture = loop.receive->latestPicture();
            return picture.width == 1920 && picture.height == 1080 &&
                   showsBars(RgbImage{picture.width, picture.height, picture.rgb});
        },
        30s))
        << showsBars([&] {
               // The text after the assertion is built only when it fails. It checks the latest
               // picture again and names the first bar that is wrong.
               const auto picture = loop.receive->latestPicture();
               return RgbImage{picture.width, picture.height, picture.rgb};
           }())
               .message();
}

TEST_F(X11DisplayMediaTest, SystemSoundReachesTheFarEndOnlyWhileSwitchedOn) {
    PulseServer pulse;
    ASSERT_TRUE(pulse.start()) << pulse.errorString().toStdString();
    // Has to be set before the display media is opened, so that the sound capture finds this
    // private sound server.
    qputenv("PULSE_SERVER", pulse.serverAddress().toUtf8());
    ASSERT_TRUE(pulse.playSine(1000)) << pulse.errorString().toStdString();
    stream = openDisplayMedia(true);
    auto& sound = gstTrack(stream->audioTracks().at(0));
    EXPECT_TRUE(sound.enabled());
    Loopback loop(sound, "audio/opus", 111);
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto samples = loop.receive->recentSound();
            // 24000 samples at 48000 a second are half a second of sound, enough to tell 1000 Hz
            // within 30 Hz either way.
            return samples.size() >= 24000 &&
                   std::abs(dominantFrequency(samples.data(), samples.size(), 48000) - 1000) < 30;
        },
        30s));

    SetScreenCaptureAudioEnabled(false);
    sound.setEnabled(false);
    // Gives sound that is already on its way time to play out.
    waitFor(1500ms);
    const auto silent = loop.receive->recentSound();
    // Looks at the later half of the recorded samples, as the earlier ones may still hold the end
    // of the tone.
    EXPECT_LT(rms(silent.data() + silent.size() / 2, silent.size() / 2), 50.0);
    // The private server ends with this test, so later ones must not be pointed at it.
    qunsetenv("PULSE_SERVER");
}

} // namespace
