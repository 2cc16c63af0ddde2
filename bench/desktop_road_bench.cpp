// The whole desktop road against a bare GStreamer pipeline, both on one
// private Xvfb of 1280x800 in the same run, each figure next to its
// reference's:
//  - glass to glass: a number drawn on the screen until the decoded picture
//    shows it;
//  - sustained: a screen that changes all over at twice the capture rate for
//    60 s (the optional argument, in seconds): frames per second at the
//    receiver, the sender's CPU per delivered frame, and the host's resident
//    memory early and at the end;
//  - click to photon: a button press until the decoded picture shows the
//    colour a window turned to on it.
// Ours: the real zib-relay, zib-host on the Xvfb and an in-process phone (the
// code of zib-phone), the press sent by the phone as "cursor_button". The
// reference: gst-launch-1.0 grabbing the screen with ximagesrc and encoding
// it with the codec and settings of the host's send, as RTP over UDP on
// loopback to a receiver in this process that decodes with the phone's own
// receive code; the press injected straight into the X server with XTest.
// Run inside scripts/netns-run.

#include "bench/support/decoded_pictures.h"
#include "bench/support/paired_desktop.h"
#include "bench/support/percentile.h"
#include "bench/support/process_usage.h"
#include "rtc/gst/gst_elements.h"
#include "rtc/gst/gst_media.h"
#include "rtc/gst/gst_runtime.h"
#include "tests/support/async_test.h"
#include "tests/support/host_process.h"
#include "tests/support/pattern_window_process.h"
#include "tests/support/relay_process.h"
#include "tests/support/x_pattern.h"
#include "tests/support/x_server.h"
#include "tests/support/xtest_pointer.h"
#include "tools/phone/phone_connection.h"

#include <QCoreApplication>
#include <QProcess>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using zib::rtc::DecodedPicture;
using zibbench::DecodedPictures;
using zibbench::percentile;
using zibbench::runEventLoop;
using zibtest::Rgb;

// The screen of the other desktop benchmarks; its width holds the frame
// counter's 20 blocks of 64 pixels exactly.
constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 800;
// What the host captures and sends (ScreenCaptureService::kFrameRate, and
// ClientSession::kMaxVideoBitrate, which its encoder targets).
constexpr int kFps = 30;
constexpr int kVideoBitrate = 8'000'000;
// The host offers VP9 first and the phone takes it: the reference encodes
// with vp9enc at the settings of the host's send (rtc/gst/send_codec.cpp),
// with its one encoder thread per two cores.
const char* const kRtpCaps = "application/x-rtp,media=video,encoding-name=VP9,clock-rate=90000,payload=96";
const char* const kReferenceEncoder = "vp9enc deadline=1 cpu-used=8 lag-in-frames=0 keyframe-max-dist=120 "
                                      "buffer-size=1000 buffer-initial-size=500 buffer-optimal-size=600 "
                                      "end-usage=cbr error-resilient=default row-mt=true";
const char* const kReferencePayloader = "rtpvp9pay pt=96 mtu=1200 picture-id-mode=15-bit";
// Room for a key frame's burst of packets on the reference's UDP socket.
constexpr int kReceiveBufferBytes = 4 * 1024 * 1024;

constexpr int kWarmUpSamples = 5;
constexpr int kSamples = 100;
constexpr auto kPictureTimeout = 5s;
constexpr auto kFirstPictureTimeout = 30s;
// Between samples: 100 ms and up to a frame interval more, so that the
// samples fall at every phase of the capture clocks.
constexpr auto kPause = 100ms;
constexpr auto kPauseSpread = std::chrono::milliseconds(1000 / kFps + 1);
// The scrolling screen steps twice a capture interval, so that every frame
// either side captures differs from the one before whatever the phase of the
// two clocks: a capture rate of its own would sometimes catch one step twice.
constexpr int kScrollRate = 2 * kFps;
constexpr auto kSettle = 2s;
constexpr auto kEarlyMemory = 10s;
constexpr int kDefaultSustainedSeconds = 60;
// Two colours far apart in every channel, for the clicked window.
constexpr Rgb kClickColours[2] = {{230, 60, 20}, {20, 120, 240}};
constexpr int kColourTolerance = 60;

constexpr double kGlassGoal = 1.2;
constexpr double kFpsGoal = 0.95;
constexpr double kCpuGoal = 1.15;

int fail(const QString& why) {
    std::fprintf(stderr, "bench_desktop_road: %s\n", why.toUtf8().constData());
    return 1;
}

// A button press, or its release, on the road under test; false when it could
// not be sent.
using Press = std::function<bool(bool down)>;

struct RoadFigures {
    std::vector<double> glass; // ms
    std::vector<double> clicks;
    double seconds = 0; // of the sustained run
    std::uint64_t frames = 0;
    double cpuSeconds = 0;
    double earlySeconds = 0; // when the early memory figure was read
    std::optional<double> earlyMiB;
    std::optional<double> lateMiB;

    double fps() const { return static_cast<double>(frames) / seconds; }
    double cpuMsPerFrame() const {
        return 1000 * cpuSeconds / static_cast<double>(std::max<std::uint64_t>(frames, 1));
    }
};

// Which of the click colours the middle of picture shows; -1 for neither.
int clickColourOf(const DecodedPicture& picture) {
    constexpr int kHalf = 16;
    if (picture.width < 2 * kHalf || picture.height < 2 * kHalf) {
        return -1;
    }
    long sums[3] = {};
    for (int y = picture.height / 2 - kHalf; y < picture.height / 2 + kHalf; ++y) {
        const std::uint8_t* row = picture.rgb.data() + static_cast<std::size_t>(y) * picture.width * 3;
        for (int x = picture.width / 2 - kHalf; x < picture.width / 2 + kHalf; ++x) {
            for (int c = 0; c < 3; ++c) {
                sums[c] += row[x * 3 + c];
            }
        }
    }
    constexpr long kPixels = 4 * kHalf * kHalf;
    const Rgb mean{static_cast<std::uint8_t>(sums[0] / kPixels), static_cast<std::uint8_t>(sums[1] / kPixels),
                   static_cast<std::uint8_t>(sums[2] / kPixels)};
    for (int i = 0; i < 2; ++i) {
        if (zibtest::nearColour(mean, kClickColours[i], kColourTolerance)) {
            return i;
        }
    }
    return -1;
}

// Click to photon: each press turns the window to its other colour; timed
// from the press until a decoded picture shows that colour. The first
// kWarmUpSamples are left out.
std::vector<double> clickToPhoton(zibtest::PatternWindowProcess& window, const DecodedPictures& pictures,
                                  const Press& press) {
    if (!window.toggleOnClick(kClickColours[0], kClickColours[1])) {
        throw std::runtime_error("the window does not toggle on clicks: " +
                                 window.lastAnswer().toStdString());
    }
    zibbench::SamplePauses pauses(kPause, kPauseSpread);
    std::vector<double> times;
    for (int sample = 0; sample < kWarmUpSamples + kSamples; ++sample) {
        int shown = -1;
        if (!zibbench::waitForPicture(
                pictures,
                [&](const DecodedPicture& picture) { return (shown = clickColourOf(picture)) >= 0; },
                Clock::now(), kPictureTimeout)) {
            throw std::runtime_error("the clicked window's colour does not show");
        }
        const auto decoded = pictures.count();
        const auto pressed = Clock::now();
        if (!press(true)) {
            throw std::runtime_error("a press could not be sent");
        }
        const auto seen = zibbench::waitForPicture(
            pictures, [&](const DecodedPicture& picture) { return clickColourOf(picture) == 1 - shown; },
            pressed, kPictureTimeout);
        if (!press(false)) {
            throw std::runtime_error("a release could not be sent");
        }
        if (!seen && pictures.count() == decoded) {
            throw std::runtime_error("the video stalled: no picture was decoded after a press");
        }
        if (seen && sample >= kWarmUpSamples) {
            times.push_back(*seen);
        }
        pauses.wait();
    }
    return times;
}

// Every figure of one road: sender is the process that captures and encodes.
RoadFigures measureRoad(zibtest::PatternWindowProcess& window, const DecodedPictures& pictures, pid_t sender,
                        const Press& press, std::chrono::seconds sustained) {
    RoadFigures figures;
    // The host has a window of its own on the desktop; the pictures measured
    // are drawn over it.
    if (!window.stayOnTop() || !window.counter(0)) {
        throw std::runtime_error("the counter does not show: " + window.lastAnswer().toStdString());
    }
    if (!zibbench::waitForPicture(
            pictures, [](const DecodedPicture& picture) { return picture.width > 0; }, Clock::now(),
            kFirstPictureTimeout)) {
        throw std::runtime_error("no picture was decoded");
    }
    (void)zibbench::glassToGlass(window, pictures, 1, kWarmUpSamples, kPictureTimeout);
    figures.glass = zibbench::glassToGlass(window, pictures, 1 + kWarmUpSamples, kSamples, kPictureTimeout,
                                           zibbench::SamplePauses(kPause, kPauseSpread));
    if (figures.glass.empty()) {
        throw std::runtime_error("the video stalled: no drawn number showed");
    }

    figures.clicks = clickToPhoton(window, pictures, press);

    if (!window.scroll(kScrollRate)) {
        throw std::runtime_error("the screen does not scroll: " + window.lastAnswer().toStdString());
    }
    runEventLoop(kSettle);
    const auto early = std::min<std::chrono::milliseconds>(kEarlyMemory, sustained / 2);
    const auto cpuBefore = zibbench::processCpuSeconds(sender);
    const auto framesBefore = pictures.count();
    const auto start = Clock::now();
    runEventLoop(early);
    figures.earlyMiB = zibbench::processResidentMiB(sender);
    figures.earlySeconds = std::chrono::duration<double>(Clock::now() - start).count();
    runEventLoop(std::chrono::duration_cast<std::chrono::milliseconds>(sustained - early));
    const auto cpuAfter = zibbench::processCpuSeconds(sender);
    figures.frames = pictures.count() - framesBefore;
    figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    figures.lateMiB = zibbench::processResidentMiB(sender);
    if (!cpuBefore || !cpuAfter) {
        throw std::runtime_error("the sender's CPU time cannot be read");
    }
    figures.cpuSeconds = *cpuAfter - *cpuBefore;
    (void)window.counter(0); // the screen stands still again
    return figures;
}

// The reference's receiving end: RTP from a UDP port of loopback into the
// phone's receive branch, which picks the depayloader and decoder as it does
// behind the phone's peer connection.
class ReferenceReceiver {
public:
    ReferenceReceiver()
        : _pipeline(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr))))
        , _branch(zib::rtc::gst::createReceiveBranch("video")) {
        using namespace zib::rtc::gst;
        discardBusMessages(_pipeline.get());
        GstElement* source = makeElement("udpsrc");
        GstCaps* caps = capsFromString(kRtpCaps);
        g_object_set(source, "address", "127.0.0.1", "port", 0, "caps", caps, "buffer-size",
                     kReceiveBufferBytes, nullptr);
        gst_caps_unref(caps);
        gst_bin_add_many(GST_BIN(_pipeline.get()), source, _branch->bin(), nullptr);
        if (!gst_element_link_pads(source, "src", _branch->bin(), "sink")) {
            throw std::runtime_error("cannot link the reference's receiver");
        }
        // The socket is bound on the way to READY; udpsrc then reports the
        // port it was given.
        gst_element_set_state(_pipeline.get(), GST_STATE_READY);
        g_object_get(source, "port", &_port, nullptr);
        if (_port <= 0) {
            throw std::runtime_error("the reference's receiver has no port");
        }
        gst_element_set_state(_pipeline.get(), GST_STATE_PLAYING);
    }
    ~ReferenceReceiver() { gst_element_set_state(_pipeline.get(), GST_STATE_NULL); }
    ReferenceReceiver(const ReferenceReceiver&) = delete;
    ReferenceReceiver& operator=(const ReferenceReceiver&) = delete;

    int port() const { return _port; }
    DecodedPictures pictures() const { return zibbench::picturesOf(*_branch); }

private:
    zib::rtc::gst::GstPtr<GstElement> _pipeline;
    std::unique_ptr<zib::rtc::gst::ReceiveBranch> _branch;
    int _port = 0;
};

// The reference's sending end: gst-launch-1.0 grabbing every frame of the
// screen, converting and encoding it as the host's send does, to port.
class ReferenceSender {
public:
    ReferenceSender(const QString& display, int port) {
        const int threads = std::clamp(static_cast<int>(g_get_num_processors()) / 2, 1, 4);
        _process.setProcessChannelMode(QProcess::MergedChannels);
        _process.start(
            QStringLiteral("gst-launch-1.0"),
            QStringLiteral("-q ximagesrc display-name=%1 use-damage=false show-pointer=false "
                           "! video/x-raw,framerate=%2/1 ! videoconvert ! %3 threads=%4 target-bitrate=%5 "
                           "! %6 ! udpsink host=127.0.0.1 port=%7 sync=false async=false")
                .arg(display)
                .arg(kFps)
                .arg(QString::fromLatin1(kReferenceEncoder))
                .arg(threads)
                .arg(kVideoBitrate)
                .arg(QString::fromLatin1(kReferencePayloader))
                .arg(port)
                .split(QLatin1Char(' '), Qt::SkipEmptyParts));
    }
    ~ReferenceSender() {
        QString output;
        zibtest::terminateProcess(_process, output);
    }
    ReferenceSender(const ReferenceSender&) = delete;
    ReferenceSender& operator=(const ReferenceSender&) = delete;

    bool started() { return _process.waitForStarted(10000); }
    pid_t pid() const { return static_cast<pid_t>(_process.processId()); }
    QString output() { return QString::fromUtf8(_process.readAll()); }

private:
    QProcess _process;
};

// The press as the phone sends it: "cursor_button" on "input" at the middle
// of the screen.
bool phonePress(zibphone::PhoneConnection& phone, bool down) {
    const nlohmann::json message = {
        {"type", "cursor_button"},
        {"data", {{"x", 0.5}, {"y", 0.5}, {"button", "left"}, {"action", down ? "down" : "up"}}}};
    return phone.sendText(zibphone::PhoneConnection::kInput, message.dump());
}

void printLatency(const char* what, const std::vector<double>& ours, const std::vector<double>& reference,
                  std::optional<double> goal) {
    for (const double p : {0.5, 0.99}) {
        const double oursMs = percentile(ours, p);
        const double referenceMs = percentile(reference, p);
        std::printf("%s p%-2d  ours %6.1f ms  reference %6.1f ms  ratio %.2f", what,
                    static_cast<int>(p * 100), oursMs, referenceMs, oursMs / referenceMs);
        if (goal && p == 0.5) {
            std::printf(" (goal <= %.2g)", *goal);
        }
        std::printf("\n");
    }
    std::printf("%s samples  ours %zu of %d  reference %zu of %d\n", what, ours.size(), kSamples,
                reference.size(), kSamples);
}

void printSustained(const RoadFigures& ours, const RoadFigures& reference) {
    const int seconds = static_cast<int>(std::lround(ours.seconds));
    std::printf("sustained %d s fps  ours %.1f  reference %.1f  configured %d  ratio to configured %.2f "
                "(goal >= %.2g)\n",
                seconds, ours.fps(), reference.fps(), kFps, ours.fps() / kFps, kFpsGoal);
    std::printf("sustained %d s CPU per delivered frame  ours %.2f ms  reference %.2f ms  ratio %.2f (goal "
                "<= %.3g)\n",
                seconds, ours.cpuMsPerFrame(), reference.cpuMsPerFrame(),
                ours.cpuMsPerFrame() / reference.cpuMsPerFrame(), kCpuGoal);
    if (ours.earlyMiB && ours.lateMiB) {
        std::printf("sustained host RSS  at %.0f s %.1f MiB  at %.0f s %.1f MiB  growth %+.1f MiB "
                    "(reference %+.1f MiB; goal: none after the first %.0f s)\n",
                    ours.earlySeconds, *ours.earlyMiB, ours.seconds, *ours.lateMiB,
                    *ours.lateMiB - *ours.earlyMiB,
                    reference.lateMiB.value_or(0) - reference.earlyMiB.value_or(0), ours.earlySeconds);
    }
}

std::optional<std::chrono::seconds> sustainedDuration(int argc, char** argv) {
    if (argc < 2) {
        return std::chrono::seconds(kDefaultSustainedSeconds);
    }
    char* end = nullptr;
    const long seconds = std::strtol(argv[1], &end, 10);
    if (argc > 2 || *end != '\0' || seconds < 2 || seconds > 3600) {
        return std::nullopt;
    }
    return std::chrono::seconds(seconds);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const auto sustained = sustainedDuration(argc, argv);
    if (!sustained) {
        std::fprintf(stderr, "usage: bench_desktop_road [sustained seconds, 2..3600; default %d]\n",
                     kDefaultSustainedSeconds);
        return 2;
    }
    zib::rtc::gst::ensureInitialized();
    zibbench::PairedDesktop desktop(kScreenWidth, kScreenHeight);
    if (!desktop.failure.isEmpty()) {
        return fail(desktop.failure);
    }
    const QString display = desktop.server.display();
    zibtest::PatternWindowProcess window(desktop.server.environment());
    if (!window.start() || !window.counter(0)) {
        return fail(QStringLiteral("the pattern window did not start: ") + window.errorOutput());
    }

    RoadFigures reference;
    try {
        ReferenceReceiver receiver;
        ReferenceSender sender(display, receiver.port());
        zibtest::XTestPointer pointer(display);
        if (!sender.started() || !pointer.ok()) {
            return fail(QStringLiteral("the reference did not start: ") + sender.output());
        }
        // The reference's clicks: at the middle of the screen, where the phone clicks.
        pointer.moveTo(kScreenWidth / 2, kScreenHeight / 2);
        reference = measureRoad(
            window, receiver.pictures(), sender.pid(),
            [&](bool down) {
                pointer.press(down);
                return true;
            },
            *sustained);
    } catch (const std::exception& error) {
        return fail(QStringLiteral("reference: ") + QString::fromUtf8(error.what()));
    }

    QString failure;
    const auto phone = desktop.connectPhone(failure);
    if (!phone) {
        return fail(failure);
    }
    zibtest::HostProcess& host = desktop.paired.host;
    RoadFigures ours;
    try {
        const DecodedPictures pictures{[&] { return phone->videoReceiveStats().decodedFrames; },
                                       [&] { return phone->latestVideoPicture(); }};
        ours = measureRoad(
            window, pictures, static_cast<pid_t>(host.processId()),
            [&](bool down) { return phonePress(*phone, down); }, *sustained);
    } catch (const std::exception& error) {
        return fail(QString::fromUtf8(error.what()) + QStringLiteral("\nhost:\n") + host.output());
    }
    zibtest::runAsync(phone->disconnect());

    std::printf(
        "desktop road on Xvfb %dx%d at %d fps, VP9 at %d kbit/s; ours: zib-host to an in-process phone "
        "through zib-relay; reference: gst-launch-1.0 ximagesrc ! videoconvert ! vp9enc ! rtpvp9pay ! "
        "udpsink to a receiver on loopback\n",
        kScreenWidth, kScreenHeight, kFps, kVideoBitrate / 1000);
    printLatency("glass-to-glass", ours.glass, reference.glass, kGlassGoal);
    printSustained(ours, reference);
    printLatency("click-to-photon", ours.clicks, reference.clicks, std::nullopt);
    return 0;
}
