// The desktop picture's costs on a private Xvfb at 1920x1080, each next to
// the same-run figure of its reference:
//  - CPU per frame of capture, conversion and VP8 encoding while every frame
//    changes, against gst-launch-1.0 with ximagesrc and vp8enc at the same
//    settings;
//  - CPU of a still screen sent to one phone, against the same send on the
//    blank source;
//  - glass-to-glass latency (a number drawn on the screen until the decoded
//    picture shows it), against one frame interval.

#include "bench/support/decoded_pictures.h"
#include "bench/support/percentile.h"
#include "native/linux/x11_capture_backend.h"
#include "rtc/gst/blank_capture_backend.h"
#include "rtc/gst/gst_elements.h"
#include "rtc/gst/gst_media.h"
#include "rtc/gst/gst_media_devices.h"
#include "rtc/gst/gst_runtime.h"
#include "tests/support/pattern_window_process.h"
#include "tests/support/x_server.h"

#include <QCoreApplication>
#include <QProcess>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <sys/resource.h>

using namespace zib;
using namespace zib::rtc::gst;
using namespace std::chrono;

namespace {

using zibbench::percentile;
using zibbench::runEventLoop;

constexpr int kFps = 30;
constexpr auto kWarmUp = 2s;
// Ten seconds at 30 frames per second is 300 frames, the same number the reference pipeline is
// told to grab.
constexpr auto kMeasured = 10s;
constexpr int kReferenceFrames = 300;
constexpr int kLatencySamples = 60;
const char* const kVp8RtpCaps = "application/x-rtp,media=video,encoding-name=VP8,clock-rate=90000,payload=96";

// User plus system time in seconds. With RUSAGE_SELF it covers all threads of this process; with
// RUSAGE_CHILDREN it covers only children that have ended and been waited for.
double cpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

rtc::RtpCodecCapability vp8() {
    for (const auto& codec : sendCapabilities("video")) {
        if (codec.mimeType == "video/VP8") {
            return codec;
        }
    }
    throw std::runtime_error("no VP8 encoder");
}

// Opens the first screen source the devices offer and turns the asynchronous result into a
// blocking one: the event loop runs in 10 ms slices until the callback sets stream or 30 seconds
// pass. Throws on timeout, so callers get a usable stream.
std::shared_ptr<rtc::MediaStream> openScreen(GstMediaDevices& devices) {
    const auto sources = devices.desktopSources({"screen"});
    std::shared_ptr<rtc::MediaStream> stream;
    sources.onComplete([&] {
        auto opened = devices.getDisplayMedia(
            {{"video",
              {{"deviceId", {{"exact", sources.result().at(0).id}}}, {"mandatory", {{"frameRate", kFps}}}}},
             {"audio", false}});
        // opened is captured by copy because the local variable is gone by the time a later
        // completion reads its result.
        opened.onComplete([&, opened] { stream = opened.result(); });
    });
    const auto deadline = steady_clock::now() + 30s;
    while (!stream && steady_clock::now() < deadline) {
        runEventLoop(10ms);
    }
    if (!stream) {
        throw std::runtime_error("display media did not open");
    }
    return stream;
}

// One phone's send of a track (the encoder branch a connection builds), to
// a sink that counts the encoded frames; optionally decoded again, as the
// phone does.
class Send {
public:
    // maxBitrate: the encoder's target; none: the send's default.
    Send(const std::shared_ptr<rtc::MediaStream>& stream, bool decode, std::optional<int> maxBitrate = {})
        : _pipeline(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr))))
        , _send(createSendBranch(dynamic_cast<GstMediaTrack&>(*stream->videoTracks().at(0)), vp8(), 96)) {
        rtc::RtpEncodingParameters encoding;
        encoding.maxBitrate = maxBitrate;
        _send->apply(encoding);
        discardBusMessages(_pipeline.get());
        GstElement* caps = makeCapsFilter(kVp8RtpCaps);
        // Elements must share a bin before their pads can be linked, so adding comes first. The
        // caps filter states the payload type 96 that the send branch was created with.
        gst_bin_add_many(GST_BIN(_pipeline.get()), _send->bin(), caps, nullptr);
        gst_element_link_pads(_send->bin(), "src", caps, "sink");
        GstElement* tail = nullptr;
        // Decoding is built in only for the latency run; the CPU runs end in a fakesink, so no
        // decoder time is charged to the send.
        if (decode) {
            _receive = createReceiveBranch("video");
            tail = _receive->bin();
        } else {
            tail = makeElement("fakesink");
            // Without sync the sink does not hold packets back for the clock, and without async it
            // does not make the state change wait for a first buffer.
            g_object_set(tail, "sync", FALSE, "async", FALSE, nullptr);
        }
        gst_bin_add(GST_BIN(_pipeline.get()), tail);
        gst_element_link_pads(caps, "src", tail, "sink");
        GstPtr<GstPad> pad(gst_element_get_static_pad(caps, "src"));
        // The probe is added before the pipeline plays, so the first packets are counted too. It
        // runs on a streaming thread, which is why the counter is atomic.
        gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, &Send::_onPacket, this, nullptr);
        gst_element_set_state(_pipeline.get(), GST_STATE_PLAYING);
    }
    // Going to NULL stops the streaming threads while the members still exist; the probe holds a
    // bare pointer to this object and must not run after it is gone.
    ~Send() { gst_element_set_state(_pipeline.get(), GST_STATE_NULL); }

    std::uint64_t frames() const { return _frames.load(); }
    // Only valid when the object was built with decode set; otherwise there is no receive branch
    // to refer to.
    ReceiveBranch& receive() { return *_receive; }

private:
    // The RTP marker bit ends each encoded picture.
    static GstPadProbeReturn _onPacket(GstPad*, GstPadProbeInfo* info, gpointer self) {
        GstMapInfo map;
        GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            // The marker is the top bit of the second RTP byte, above the payload type: with type
            // 96 that byte is 0x60 within a picture and 0xE0 on its last packet. A picture split
            // over many packets therefore counts once.
            if (map.size > 1 && (map.data[1] & 0x80)) {
                static_cast<Send*>(self)->_frames.fetch_add(1);
            }
            gst_buffer_unmap(buffer, &map);
        }
        return GST_PAD_PROBE_OK;
    }

    GstPtr<GstElement> _pipeline;
    std::unique_ptr<SendBranch> _send;
    std::unique_ptr<ReceiveBranch> _receive;
    std::atomic<std::uint64_t> _frames{0};
};

struct CpuFigure {
    double seconds = 0;
    std::uint64_t frames = 0;
};

// This process's CPU while stream is sent for the measured period.
CpuFigure measureSend(const std::shared_ptr<rtc::MediaStream>& stream, std::optional<int> maxBitrate = {}) {
    Send send(stream, false, maxBitrate);
    runEventLoop(duration_cast<milliseconds>(kWarmUp));
    // Both counters are read after the warm-up and again after the measured period, and only the
    // differences are returned, so pipeline start-up is left out.
    const double cpu = cpuSeconds(RUSAGE_SELF);
    const auto frames = send.frames();
    runEventLoop(duration_cast<milliseconds>(kMeasured));
    return {cpuSeconds(RUSAGE_SELF) - cpu, send.frames() - frames};
}

void stopStream(const std::shared_ptr<rtc::MediaStream>& stream) {
    for (const auto& track : stream->videoTracks()) {
        auto stopped = track->stop();
    }
    for (const auto& track : stream->audioTracks()) {
        auto stopped = track->stop();
    }
    // The stops are not awaited one by one; running the event loop for half a second gives them
    // time to finish before the next measurement begins.
    runEventLoop(500ms);
}

// vp8enc's own default target bitrate, which the literal reference uses.
constexpr int kVp8encDefaultBitrate = 256'000;
// The encoder settings of our VP8 send (rtc/gst/send_codec.cpp) at its
// default bitrate, for a reference doing the same encoding work (one encoder
// thread: this machine's two cores).
const char* const kOurVp8Settings = "target-bitrate=2500000 end-usage=cbr "
                                    "error-resilient=default buffer-size=1000 buffer-initial-size=500 "
                                    "buffer-optimal-size=600";

// gst-launch-1.0 grabbing every frame and encoding it with vp8enc's
// real-time settings, plus encoderSettings.
CpuFigure measureReference(const QString& display, const QString& encoderSettings) {
    // Xvfb and the pattern window are still running, so their time is not in this total; the
    // difference is the launched command alone, including its start-up.
    const double before = cpuSeconds(RUSAGE_CHILDREN);
    QProcess launch;
    // The command is split at spaces and run without a shell, so the exclamation marks need no
    // quoting. Empty parts are skipped because empty encoder settings leave two spaces in a row,
    // which would otherwise pass an empty argument.
    launch.start(
        QStringLiteral("gst-launch-1.0"),
        QStringLiteral("-q ximagesrc display-name=%1 use-damage=false show-pointer=false num-buffers=%2 "
                       "! video/x-raw,framerate=%3/1 ! videoconvert "
                       "! vp8enc deadline=1 cpu-used=-6 lag-in-frames=0 %4 ! fakesink")
            .arg(display)
            .arg(kReferenceFrames)
            .arg(kFps)
            .arg(encoderSettings)
            .split(QLatin1Char(' '), Qt::SkipEmptyParts));
    // Waiting is also what moves the child's CPU time into RUSAGE_CHILDREN, so the second reading
    // must come after it. The frame count returned is the number requested.
    launch.waitForFinished(120000);
    return {cpuSeconds(RUSAGE_CHILDREN) - before, static_cast<std::uint64_t>(kReferenceFrames)};
}

void latency(const QString& display, zibtest::PatternWindowProcess& window) {
    GstMediaDevices devices(std::make_unique<native::X11CaptureBackend>(display.toStdString()));
    window.counter(0);
    auto stream = openScreen(devices);
    std::vector<double> samples;
    {
        // The inner block tears the send down before the stream's tracks are stopped, while
        // samples outlives it for the report.
        Send send(stream, true);
        runEventLoop(duration_cast<milliseconds>(kWarmUp));
        samples = zibbench::glassToGlass(window, zibbench::picturesOf(send.receive()), 1, kLatencySamples);
    }
    stopStream(stream);
    // One interval is 33.3 ms at 30 frames per second, so a median of 50 ms would print a ratio of
    // 1.50.
    const double frameMs = 1000.0 / kFps;
    std::printf("glass-to-glass (capture, VP8, decode; %zu of %d seen): p50 %.1f ms, p99 %.1f ms; one frame "
                "interval %.1f ms; p50 ratio %.2f\n",
                samples.size(), kLatencySamples, percentile(samples, 0.5), percentile(samples, 0.99), frameMs,
                percentile(samples, 0.5) / frameMs);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ensureInitialized();
    zibtest::XServer server;
    if (!server.startXvfb(1920, 1080)) {
        std::fprintf(stderr, "bench_screen_capture: %s\n", qPrintable(server.errorString()));
        return 1;
    }
    zibtest::PatternWindowProcess window(server.environment());
    // The animation keeps the screen changing during the per-frame comparisons, so capture and
    // encoder have new content to work on.
    if (!window.start() || !window.send(QStringLiteral("animate"))) {
        std::fprintf(stderr, "bench_screen_capture: pattern window: %s\n", qPrintable(window.errorOutput()));
        return 1;
    }

    {
        GstMediaDevices devices(std::make_unique<native::X11CaptureBackend>(server.display().toStdString()));
        auto stream = openScreen(devices);
        // Each comparison encodes at the same target bitrate on both sides.
        const struct {
            std::optional<int> ourBitrate;
            QString referenceSettings;
            const char* what;
        } comparisons[] = {
            {kVp8encDefaultBitrate, QString(), "at vp8enc's default 256 kbps, against the command as it is"},
            {std::nullopt, QString::fromLatin1(kOurVp8Settings),
             "at our default 2.5 Mbps, against the command with our encoder settings"},
        };
        // The two sides run one after the other. The stream stays open during the reference, but
        // its cost falls on this process and not on the child total.
        for (const auto& comparison : comparisons) {
            const CpuFigure ours = measureSend(stream, comparison.ourBitrate);
            const CpuFigure reference = measureReference(server.display(), comparison.referenceSettings);
            // The lower bound of 1 avoids dividing by zero when no frame was counted. As an
            // example, 3 CPU seconds over 300 frames give 10 ms per frame.
            const double oursMs = 1000 * ours.seconds / std::max<std::uint64_t>(ours.frames, 1);
            const double referenceMs = 1000 * reference.seconds / reference.frames;
            std::printf(
                "capture + I420 + VP8 at 1920x1080, every frame changing, %s: %.2f ms CPU per frame (%llu "
                "frames in %llds); gst-launch ximagesrc ! videoconvert ! vp8enc: %.2f ms; ratio %.2f\n",
                comparison.what, oursMs, static_cast<unsigned long long>(ours.frames),
                static_cast<long long>(duration_cast<seconds>(kMeasured).count()), referenceMs,
                oursMs / referenceMs);
        }
        stopStream(stream);
    }

    // Replaces the animation before the still-screen measurement, and the scope above has already
    // closed the earlier capture.
    window.bars();
    {
        GstMediaDevices screen(std::make_unique<native::X11CaptureBackend>(server.display().toStdString()));
        auto still = openScreen(screen);
        const CpuFigure stillCpu = measureSend(still);
        // The screen stream is stopped before the blank one is measured, because the CPU reading
        // covers the whole process and would charge a running capture to the blank source.
        stopStream(still);
        GstMediaDevices blank(std::make_unique<BlankCaptureBackend>());
        auto blankStream = openScreen(blank);
        const CpuFigure blankCpu = measureSend(blankStream);
        stopStream(blankStream);
        std::printf(
            "still screen sent to one phone: %.1f%% of a core; the blank source: %.1f%%; ratio %.2f\n",
            100 * stillCpu.seconds / duration<double>(kMeasured).count(),
            100 * blankCpu.seconds / duration<double>(kMeasured).count(),
            stillCpu.seconds / blankCpu.seconds);
    }

    latency(server.display(), window);
    return 0;
}
