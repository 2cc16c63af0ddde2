#pragma once

// How the desktop benchmarks watch what a receiver decodes: the event loop
// served in small steps, each newly decoded picture looked at once, and the
// time a number drawn on the screen takes to show in the pictures (glass to
// glass).

#include "rtc/gst/gst_media.h"
#include "rtc/rtc_types.h"
#include "tests/support/frame_counter_code.h"
#include "tests/support/pattern_window_process.h"

#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <vector>

namespace zibbench {

// Serves the event loop for period without spinning (a spinning wait would
// be measured as CPU of the work under test).
inline void runEventLoop(std::chrono::milliseconds period) {
    QEventLoop loop;
    QTimer::singleShot(period, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

// A receiver's decoded pictures: how many it has decoded so far, and the
// latest of them.
struct DecodedPictures {
    std::function<std::uint64_t()> count;
    std::function<zib::rtc::DecodedPicture()> latest;
};

inline DecodedPictures picturesOf(const zib::rtc::gst::ReceiveBranch& branch) {
    return {[&branch] { return branch.decodedFrames(); }, [&branch] { return branch.latestPicture(); }};
}

// Serves the event loop in 1 ms steps until the latest picture, or one
// decoded later, passes shows; the milliseconds from since until then, none
// when timeout passes first. Each picture is converted and looked at once:
// a conversion costs milliseconds of the machine's CPU.
inline std::optional<double> waitForPicture(const DecodedPictures& pictures,
                                            const std::function<bool(const zib::rtc::DecodedPicture&)>& shows,
                                            std::chrono::steady_clock::time_point since,
                                            std::chrono::milliseconds timeout) {
    const auto deadline = since + timeout;
    std::uint64_t seen = std::numeric_limits<std::uint64_t>::max();
    while (std::chrono::steady_clock::now() < deadline) {
        const std::uint64_t count = pictures.count();
        if (count != seen) {
            seen = count;
            if (shows(pictures.latest())) {
                return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since)
                    .count();
            }
        }
        runEventLoop(std::chrono::milliseconds(1));
    }
    return std::nullopt;
}

// The number zib_x_pattern_window's "counter" drew into picture; -1 when it
// shows none.
inline int frameCounterOf(const zib::rtc::DecodedPicture& picture) {
    return zibtest::decodeFrameCounter(picture.rgb.data(), picture.width, picture.height, picture.width * 3);
}

// Pauses between the samples of a latency: pause, plus a random part up to
// spread (drawn from a fixed seed, the same in every run). A spread of a
// frame interval or more puts the samples at every phase of a capturer's
// clock; a pause alone of a whole number of frame intervals would catch the
// capturer at one phase again and again.
class SamplePauses {
public:
    explicit SamplePauses(std::chrono::milliseconds pause = std::chrono::milliseconds(100),
                          std::chrono::milliseconds spread = std::chrono::milliseconds(0))
        : _pause(pause)
        , _spread(0, static_cast<int>(spread.count())) {}

    void wait() { runEventLoop(_pause + std::chrono::milliseconds(_spread(_random))); }

private:
    std::chrono::milliseconds _pause;
    std::uniform_int_distribution<int> _spread;
    std::minstd_rand _random;
};

// Glass to glass: draws the numbers first, first + 1, ... (samples of them)
// with window's counter, each timed from the X server having drawn it until
// a decoded picture shows it, with a pause after each. Returns the times of
// the numbers that showed within timeout; stops early once no picture at all
// was decoded within timeout of a number being drawn (the video stalled).
inline std::vector<double> glassToGlass(zibtest::PatternWindowProcess& window,
                                        const DecodedPictures& pictures, int first, int samples,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(5),
                                        SamplePauses pauses = SamplePauses()) {
    std::vector<double> times;
    for (int n = first; n < first + samples; ++n) {
        window.counter(n);
        const auto drawn = std::chrono::steady_clock::now();
        const std::uint64_t decoded = pictures.count();
        if (const auto shown = waitForPicture(
                pictures, [n](const auto& picture) { return frameCounterOf(picture) == n; }, drawn,
                timeout)) {
            times.push_back(*shown);
        } else if (pictures.count() == decoded) {
            break;
        }
        pauses.wait();
    }
    return times;
}

} // namespace zibbench
