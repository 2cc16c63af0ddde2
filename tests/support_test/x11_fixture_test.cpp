// The fixtures of the screen and audio capture tests, proved against real
// servers: a private Xvfb and dummy Xorg with the pattern window on them, and
// a private PulseAudio. Also the decoders those tests read pictures and sound
// with, on made-up input.

#include "tests/support/frame_counter_code.h"
#include "tests/support/pattern_window_process.h"
#include "tests/support/pulse_server.h"
#include "tests/support/tone.h"
#include "tests/support/wait_until.h"
#include "tests/support/x_pattern.h"
#include "tests/support/x_server.h"
#include "tests/support/xtest_pointer.h"

#include <QRegularExpression>
#include <cmath>
#include <gtest/gtest.h>
#include <numbers>
#include <set>
#include <string>

// Sizes in failure messages as WxH.
void PrintTo(const QSize& size, std::ostream* out) {
    *out << size.width() << "x" << size.height();
}

namespace zibtest {
namespace {

// The counter code as the pattern window paints it, on a screen of
// sourceWidth x sourceHeight, scaled to width x height (nearest pixel) and
// with the given levels for white and black, as a lossy encoder leaves
// them. Rows carry padding so that a decoder must honour the stride.
struct CounterPicture {
    std::vector<uint8_t> rgb;
    int width;
    int height;
    int stride;
};
CounterPicture counterPicture(int value, int sourceWidth, int sourceHeight, int width, int height,
                              uint8_t white = 255, uint8_t black = 0) {
    CounterPicture picture{{}, width, height, width * 3 + 5};
    picture.rgb.assign(static_cast<size_t>(picture.stride) * static_cast<size_t>(height), 0xab);
    for (int y = 0; y < height; ++y) {
        const int sourceY = (2 * y + 1) * sourceHeight / (2 * height);
        for (int x = 0; x < width; ++x) {
            const int sourceX = (2 * x + 1) * sourceWidth / (2 * width);
            const int bit = sourceX / kFrameCounterBlockSize;
            const bool lit =
                sourceY < kFrameCounterBlockSize && bit < kFrameCounterBits && ((value >> bit) & 1) != 0;
            uint8_t* pixel = picture.rgb.data() +
                             static_cast<size_t>(y) * static_cast<size_t>(picture.stride) +
                             static_cast<size_t>(x) * 3;
            pixel[0] = pixel[1] = pixel[2] = lit ? white : black;
        }
    }
    return picture;
}

TEST(FrameCounterCodeTest, ReadsTheNumberFromScaledAndLossyPictures) {
    struct Case {
        int sourceWidth, sourceHeight, width, height;
        uint8_t white, black;
    };
    const Case cases[] = {
        {1920, 1080, 1920, 1080, 255, 0}, // as captured
        {1920, 1080, 960, 540, 255, 0},   // halved
        {1920, 1080, 1280, 720, 220, 30}, // scaled by 2/3, levels smeared by the encoder
        {1280, 720, 427, 240, 200, 50},   // a third, odd width
        {1366, 768, 1366, 768, 255, 0},   // the code does not fill the width
    };
    for (const Case& c : cases) {
        for (const int value : {0, 1, 0x80000, 0xAAAAA, 0x55555, 12345, kFrameCounterMax}) {
            const CounterPicture picture =
                counterPicture(value, c.sourceWidth, c.sourceHeight, c.width, c.height, c.white, c.black);
            EXPECT_EQ(decodeFrameCounter(picture.rgb.data(), picture.width, picture.height, picture.stride,
                                         c.sourceWidth, c.sourceHeight),
                      value)
                << c.sourceWidth << "x" << c.sourceHeight << " as " << c.width << "x" << c.height;
        }
    }
}

TEST(FrameCounterCodeTest, GivesNoAnswerRatherThanAWrongOne) {
    // Too narrow a screen to hold the code.
    const CounterPicture narrow = counterPicture(5, 1000, 720, 1000, 720);
    EXPECT_EQ(decodeFrameCounter(narrow.rgb.data(), narrow.width, narrow.height, narrow.stride), -1);
    // A block half way between black and white: a frame caught mid-change.
    CounterPicture grey = counterPicture(0, 1920, 1080, 1920, 1080, 255, 0);
    for (int y = 0; y < kFrameCounterBlockSize; ++y) {
        for (int x = 3 * kFrameCounterBlockSize; x < 4 * kFrameCounterBlockSize; ++x) {
            uint8_t* pixel = grey.rgb.data() + static_cast<size_t>(y) * static_cast<size_t>(grey.stride) +
                             static_cast<size_t>(x) * 3;
            pixel[0] = pixel[1] = pixel[2] = 128;
        }
    }
    EXPECT_EQ(decodeFrameCounter(grey.rgb.data(), grey.width, grey.height, grey.stride), -1);
    EXPECT_EQ(decodeFrameCounter(nullptr, 1920, 1080, 1920 * 3), -1);
    EXPECT_EQ(decodeFrameCounter(grey.rgb.data(), grey.width, grey.height, grey.width * 3 - 1), -1);
}

std::vector<int16_t> sine(double hz, double amplitude, int rate, double seconds) {
    std::vector<int16_t> samples(static_cast<size_t>(rate * seconds));
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<int16_t>(std::lround(
            amplitude * 32767 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate)));
    }
    return samples;
}

TEST(ToneTest, FindsTheStrongestToneAndItsLevel) {
    struct Case {
        double hz;
        double amplitude;
        int rate;
    };
    for (const Case c : {Case{440, 0.5, 48000}, Case{1000, 1.0, 48000}, Case{3000, 0.1, 44100},
                         Case{63, 0.5, 48000}, Case{4990, 0.5, 48000}}) {
        const std::vector<int16_t> samples = sine(c.hz, c.amplitude, c.rate, 0.5);
        EXPECT_NEAR(dominantFrequency(samples.data(), samples.size(), c.rate), c.hz, 10) << c.hz;
        EXPECT_NEAR(rms(samples.data(), samples.size()), c.amplitude / std::numbers::sqrt2, 0.01) << c.hz;
    }

    // A louder tone wins over a quieter one beside it.
    std::vector<int16_t> mixed = sine(1000, 0.4, 48000, 0.5);
    const std::vector<int16_t> quieter = sine(1200, 0.2, 48000, 0.5);
    for (size_t i = 0; i < mixed.size(); ++i) {
        mixed[i] = static_cast<int16_t>(mixed[i] + quieter[i]);
    }
    EXPECT_NEAR(dominantFrequency(mixed.data(), mixed.size(), 48000), 1000, 10);

    const std::vector<int16_t> silence(24000, 0);
    EXPECT_EQ(rms(silence.data(), silence.size()), 0.0);
    EXPECT_EQ(dominantFrequency(silence.data(), silence.size(), 48000), 0.0);
}

// How many pixels of image differ from what expected(x, y) says, and where
// the first one is.
template <typename Expected>
std::string mismatches(const RgbImage& image, Expected expected) {
    long count = 0;
    std::string first;
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            const Rgb want = expected(x, y);
            const Rgb got = image.at(x, y);
            if (!(got == want)) {
                if (count++ == 0) {
                    first = " first at " + std::to_string(x) + "," + std::to_string(y) + ": " +
                            std::to_string(got.r) + " " + std::to_string(got.g) + " " +
                            std::to_string(got.b) + " for " + std::to_string(want.r) + " " +
                            std::to_string(want.g) + " " + std::to_string(want.b);
                }
            }
        }
    }
    return count == 0 ? std::string() : std::to_string(count) + " pixels differ," + first;
}

std::string barsMismatch(const RgbImage& image) {
    return mismatches(image, [&](int x, int) { return expectedBarColour(x, image.width); });
}

TEST(XServerTest, XvfbShowsEachPictureOfThePatternWindow) {
    // 1366 is no multiple of 8: the bars' edges must fall where
    // expectedBarColour() says all the same.
    for (const QSize size : {QSize(1920, 1080), QSize(1366, 768)}) {
        SCOPED_TRACE(size.width());
        XServer server;
        ASSERT_TRUE(server.startXvfb(size.width(), size.height())) << server.errorString().toStdString();
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^:\\d+$")).match(server.display()).hasMatch())
            << server.display().toStdString();
        EXPECT_EQ(server.screenSize(), size);

        PatternWindowProcess window(server.environment());
        ASSERT_TRUE(window.start());
        ASSERT_TRUE(window.bars()) << window.lastAnswer().toStdString() << window.errorOutput().toStdString();
        std::optional<RgbImage> image = server.grabRoot();
        ASSERT_TRUE(image) << server.errorString().toStdString();
        ASSERT_EQ(QSize(image->width, image->height), size);
        EXPECT_EQ(barsMismatch(*image), "");

        const Rgb colour{12, 200, 77};
        ASSERT_TRUE(window.fill(colour)) << window.lastAnswer().toStdString();
        image = server.grabRoot();
        ASSERT_TRUE(image);
        EXPECT_EQ(mismatches(*image, [&](int, int) { return colour; }), "");

        // Each number reads back from the screen, and all but the code's
        // blocks is black, also after a counter that had more bits set.
        for (const int value : {kFrameCounterMax, 0, 1, 0xAAAAA, 0x55555, 0x80000}) {
            ASSERT_TRUE(window.counter(value)) << window.lastAnswer().toStdString();
            image = server.grabRoot();
            ASSERT_TRUE(image);
            EXPECT_EQ(decodeFrameCounter(image->pixels.data(), image->width, image->height, image->stride()),
                      value);
            EXPECT_EQ(mismatches(*image,
                                 [&](int x, int y) {
                                     const int bit = x / kFrameCounterBlockSize;
                                     const bool lit = y < kFrameCounterBlockSize && bit < kFrameCounterBits &&
                                                      ((value >> bit) & 1) != 0;
                                     return lit ? Rgb{255, 255, 255} : Rgb{};
                                 }),
                      "")
                << value;
        }

        for (const char* wrong :
             {"fill 1 2", "fill 0 0 256", "counter 1048576", "counter -1", "paint", "scroll 0", "scroll 1001",
              "toggle-on-click 1 2 3", "toggle-on-click 1 2 3 4 5 256"}) {
            EXPECT_FALSE(window.send(QString::fromLatin1(wrong))) << wrong;
            EXPECT_TRUE(window.lastAnswer().startsWith(QLatin1String("error "))) << wrong;
        }
        EXPECT_EQ(window.quit(), 0) << window.errorOutput().toStdString();
    }
}

// The bars of the pattern moved right by offset pixels, wrapping around.
std::string shiftedBarsMismatch(const RgbImage& image, int offset) {
    return mismatches(image, [&](int x, int) {
        return expectedBarColour(((x - offset) % image.width + image.width) % image.width, image.width);
    });
}

TEST(XServerTest, PatternWindowTogglesOnClicksAndScrolls) {
    XServer server;
    ASSERT_TRUE(server.startXvfb(640, 480)) << server.errorString().toStdString();
    PatternWindowProcess window(server.environment());
    ASSERT_TRUE(window.start());
    XTestPointer pointer(server.display());
    ASSERT_TRUE(pointer.ok());

    const Rgb first{200, 0, 0};
    const Rgb second{0, 0, 200};
    const auto showsOnly = [&](Rgb colour) {
        return waitUntil([&] {
            const std::optional<RgbImage> image = server.grabRoot();
            return image && mismatches(*image, [&](int, int) { return colour; }).empty();
        });
    };
    ASSERT_TRUE(window.toggleOnClick(first, second)) << window.lastAnswer().toStdString();
    EXPECT_TRUE(showsOnly(first));
    pointer.moveTo(320, 240);
    for (const Rgb expected : {second, first, second}) {
        pointer.click();
        EXPECT_TRUE(showsOnly(expected));
    }
    // Another command ends the toggling: a press changes nothing any more.
    ASSERT_TRUE(window.fill(first));
    pointer.click();
    ASSERT_TRUE(window.bars()); // a round trip: the press has been handled
    std::optional<RgbImage> image = server.grabRoot();
    ASSERT_TRUE(image);
    EXPECT_EQ(barsMismatch(*image), "");

    // Scrolling moves the bars by whole steps of 32 pixels, and on.
    ASSERT_TRUE(window.scroll(50));
    const auto showsShiftedBars = [&](std::set<int>& offsetsSeen) {
        const std::optional<RgbImage> grabbed = server.grabRoot();
        for (int offset = 32; grabbed && offset < grabbed->width; offset += 32) {
            if (shiftedBarsMismatch(*grabbed, offset).empty()) {
                offsetsSeen.insert(offset);
            }
        }
        return offsetsSeen.size() >= 2;
    };
    std::set<int> offsets;
    EXPECT_TRUE(waitUntil([&] { return showsShiftedBars(offsets); }));
    EXPECT_EQ(window.quit(), 0) << window.errorOutput().toStdString();
}

TEST(XServerTest, KilledServerComesBackOnItsDisplay) {
    XServer server;
    ASSERT_TRUE(server.startXvfb(1280, 720)) << server.errorString().toStdString();
    const QString display = server.display();
    PatternWindowProcess window(server.environment());
    ASSERT_TRUE(window.start());
    ASSERT_TRUE(window.bars()) << window.lastAnswer().toStdString();

    server.kill();
    EXPECT_FALSE(server.isRunning());
    EXPECT_TRUE(server.screenSize().isEmpty());
    // Its clients lose their connection as in a crash.
    EXPECT_TRUE(waitUntil([&] { return !window.isRunning(); })) << window.errorOutput().toStdString();
    EXPECT_EQ(window.quit(), 1);
    // A server started meanwhile (another test's) finds the number taken.
    XServer other;
    ASSERT_TRUE(other.startXvfb(640, 480)) << other.errorString().toStdString();
    EXPECT_NE(other.display(), display);

    ASSERT_TRUE(server.restart()) << server.errorString().toStdString();
    EXPECT_EQ(server.display(), display);
    EXPECT_EQ(server.screenSize(), QSize(1280, 720));
    PatternWindowProcess again(server.environment());
    ASSERT_TRUE(again.start());
    ASSERT_TRUE(again.bars()) << again.lastAnswer().toStdString() << again.errorOutput().toStdString();
    const std::optional<RgbImage> image = server.grabRoot();
    ASSERT_TRUE(image) << server.errorString().toStdString();
    EXPECT_EQ(barsMismatch(*image), "");
}

TEST(XServerTest, DummyXorgChangesModeAndThePatternWindowFollows) {
    if (const QString missing = XServer::dummyXorgUnavailable(); !missing.isEmpty()) {
        GTEST_SKIP() << missing.toStdString();
    }
    XServer server;
    ASSERT_TRUE(server.startDummyXorg()) << server.errorString().toStdString();
    const QList<QSize> modes = XServer::dummyModes();
    ASSERT_GE(modes.size(), 2);
    EXPECT_EQ(server.screenSize(), modes.front());

    PatternWindowProcess window(server.environment());
    ASSERT_TRUE(window.start());
    ASSERT_TRUE(window.followScreenSize())
        << window.lastAnswer().toStdString() << window.errorOutput().toStdString();
    ASSERT_TRUE(window.bars()) << window.lastAnswer().toStdString();

    // Every other mode, then back to the first: the window repaints by
    // itself once the screen has its new size.
    QList<QSize> sequence = modes.mid(1);
    sequence << modes.front();
    for (const QSize size : sequence) {
        SCOPED_TRACE(QStringLiteral("%1x%2").arg(size.width()).arg(size.height()).toStdString());
        ASSERT_TRUE(server.resize(size.width(), size.height())) << server.errorString().toStdString();
        EXPECT_EQ(server.screenSize(), size);
        std::optional<RgbImage> image;
        EXPECT_TRUE(waitUntil([&] {
            image = server.grabRoot();
            return image && QSize(image->width, image->height) == size && barsMismatch(*image).empty();
        })) << (image ? barsMismatch(*image) : server.errorString().toStdString())
            << window.errorOutput().toStdString();
    }

    // No such mode: the screen keeps its size.
    EXPECT_FALSE(server.resize(1234, 567));
    EXPECT_TRUE(server.errorString().contains(QLatin1String("1234x567")))
        << server.errorString().toStdString();
    EXPECT_EQ(server.screenSize(), modes.front());

    // The dummy server comes back on its display too.
    const QString display = server.display();
    server.kill();
    ASSERT_TRUE(server.restart()) << server.errorString().toStdString();
    EXPECT_EQ(server.display(), display);
    EXPECT_EQ(server.screenSize(), modes.front());
}

TEST(PulseServerTest, MonitorRecordsTheToneThatPlays) {
    PulseServer pulse;
    ASSERT_TRUE(pulse.start()) << pulse.errorString().toStdString();
    EXPECT_TRUE(pulse.serverAddress().startsWith(QLatin1String("unix:/")));
    ASSERT_TRUE(pulse.monitorRecordingWorks()) << pulse.errorString().toStdString();

    for (const double hz : {1000.0, 440.0}) {
        SCOPED_TRACE(hz);
        ASSERT_TRUE(pulse.playSine(hz)) << pulse.errorString().toStdString();
        const std::optional<std::vector<int16_t>> recording = pulse.recordMonitor(500);
        ASSERT_TRUE(recording) << pulse.errorString().toStdString();
        ASSERT_GE(recording->size(), static_cast<size_t>(PulseServer::kRecordRate / 10));
        EXPECT_GT(rms(recording->data(), recording->size()), 0.05);
        EXPECT_NEAR(dominantFrequency(recording->data(), recording->size(), PulseServer::kRecordRate), hz,
                    10);
    }

    // Once the tone stops the monitor goes quiet (the first part of the
    // recording may still hold the tone's last buffers).
    pulse.stopPlaying();
    const std::optional<std::vector<int16_t>> recording = pulse.recordMonitor(500);
    ASSERT_TRUE(recording) << pulse.errorString().toStdString();
    const size_t half = recording->size() / 2;
    EXPECT_LT(rms(recording->data() + half, recording->size() - half), 0.001);
}

} // namespace
} // namespace zibtest
