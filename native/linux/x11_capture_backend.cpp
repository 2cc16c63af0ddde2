/*
 * Offers the first X display as a capture source and, for each request, wires a new capturer to a
 * video sink and the system audio device to an audio sink. The result carries one stop function
 * per track, and these own what they need: the capturer lives on in the video track's stop
 * function after openDisplayCapture returns. The capture system and the sleep monitor are shared
 * by the requests, while the audio device is shared by the whole process and serves the latest
 * request.
 */
#include "native/linux/x11_capture_backend.h"

#include "native/linux/app_src_sinks.h"
#include "native/linux/screen_capture_switches.h"
#include "native/linux/thread_capture_queue.h"

#include <algorithm>
#include <cmath>

namespace zib::native {

namespace {

const char* const kScreenType = "screen";

// Stops capturer and its sleep notifications; the future completes once its
// streams are down. The completion holds the capturer (and its sink) until then.
Future<void> stopCapturer(const std::shared_ptr<SCKCursorHiddenCapturer>& capturer,
                          const std::shared_ptr<AppSrcVideoSink>& sink,
                          const std::weak_ptr<SleepWakeMonitor>& sleepWake, int sleepListener) {
    // The backend, and the monitor with it, may be gone by the time a track stops; there is then
    // no listener to remove.
    if (auto monitor = sleepWake.lock()) {
        monitor->removeListener(sleepListener);
    }
    Completer<void> stopped;
    capturer->stopCapture([stopped, capturer, sink]() mutable { stopped.complete(); });
    return stopped.future();
}

// The system audio device records into sink until the returned stop runs,
// unless a later request has taken the device over by then.
std::function<Future<void>()> recordSystemAudioInto(const std::shared_ptr<AppSrcAudioSink>& sink) {
    auto& device = SystemAudioDevice::shared();
    device.initializeWithDelegate(sink);
    device.initializeRecording();
    device.startRecording();
    return [sink] {
        auto& device = SystemAudioDevice::shared();
        // With captures A and then B, B's request makes its sink the delegate, so A's stop finds
        // another delegate here and leaves B's recording running.
        if (device.isDelegate(sink.get())) {
            device.stopRecording();
            device.terminateDevice();
        }
        return Future<void>::completed();
    };
}

} // namespace

X11CaptureBackend::X11CaptureBackend(std::string displayName, QDBusConnection bus)
    : _system(std::make_shared<X11CaptureSystem>(displayName))
    , _sleepWake(std::make_shared<SleepWakeMonitor>(std::make_unique<DpmsPowerProbe>(displayName),
                                                    std::move(bus))) {}

std::vector<rtc::DesktopSource> X11CaptureBackend::desktopSources(const std::vector<std::string>& types) {
    if (std::find(types.begin(), types.end(), kScreenType) == types.end()) {
        return {};
    }
    // The error goes no further: a display that cannot be reached gives an empty list, as does one
    // without displays.
    std::optional<CaptureError> error;
    const auto displays = _system->displays(error);
    if (displays.empty()) {
        return {};
    }
    // The source is named by its display's id, which the window manager
    // plug-in knows the streamed display by.
    return {{std::to_string(displays.front().id), displays.front().name, kScreenType}};
}

rtc::gst::DisplayCapture X11CaptureBackend::openDisplayCapture(const rtc::DesktopSource&, double frameRate,
                                                               bool audioWanted) {
    // The fraction is dropped: 29.97 becomes 29. A rate below 1 becomes 0, which the video sink
    // receives as 1 and the capturer as 0.
    const int fps = static_cast<int>(frameRate);
    auto videoSink = std::make_shared<AppSrcVideoSink>(std::max(fps, 1));
    auto capturer = SCKCursorHiddenCapturer::create(
        videoSink, _system,
        std::make_unique<ThreadCaptureQueue>(QStringLiteral("app.zib.host.video-capture")));
    capturer->startCapture(fps, audioWanted);
    // The listener holds the capturer weakly, so the monitor does not keep a capturer alive whose
    // track has gone.
    const int sleepListener = _sleepWake->addListener(
        [weak = std::weak_ptr<SCKCursorHiddenCapturer>(capturer)](bool asleep, bool systemSleep) {
            if (auto capturer = weak.lock()) {
                capturer->displaySleepChanged(asleep, systemSleep);
            }
        });
    auto audioSink = std::make_shared<AppSrcAudioSink>();

    rtc::gst::DisplayCapture capture;
    capture.video = {videoSink->element(),
                     [capturer, videoSink, sleepWake = std::weak_ptr<SleepWakeMonitor>(_sleepWake),
                      sleepListener] { return stopCapturer(capturer, videoSink, sleepWake, sleepListener); }};
    // Recording starts here whether or not audio is wanted; the wish itself travels in
    // audioEnabled.
    capture.audio = {audioSink->element(), recordSystemAudioInto(audioSink)};
    capture.audioEnabled = SCKDesiredAudio(audioWanted);
    return capture;
}

void installX11ScreenCapture(const std::string& displayName) {
    rtc::gst::installCaptureBackend(std::make_unique<X11CaptureBackend>(displayName));
}

} // namespace zib::native
