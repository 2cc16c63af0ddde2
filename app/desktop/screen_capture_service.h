#pragma once

#include "app/core/observable.h"
#include "async/future.h"
#include "async/serial_chain.h"
#include "rtc/media_stream.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zib {

// The one screen capture all connected phones share: the display-media stream,
// its video track and its audio track when the stream has one. Owned by the
// screen capture service while it is current; client sessions only add its
// tracks to their peer connections.
struct SharedScreenCapture {
    std::shared_ptr<rtc::MediaStream> stream;
    std::shared_ptr<rtc::MediaStreamTrack> videoTrack;
    std::shared_ptr<rtc::MediaStreamTrack> audioTrack; // null when the stream has none
};

// Selects how a missing system-audio track is explained in the log.
enum class ScreenCapturePlatform { macOS };

// What the screen capture service calls out to. Every member left empty takes
// its default, resolved when it is first needed.
struct ScreenCaptureCollaborators {
    // Lists the desktop sources and answers display-media requests.
    // Default: the WebRTC layer's own media devices.
    rtc::MediaDevices* mediaDevices = nullptr;
    // Wakes the display before a capture starts. Default:
    // DisplayWakeService::shared().wakeDisplay().
    std::function<Future<bool>()> wakeDisplay;
    // Tells the window manager which display is streamed. Default:
    // WindowManagerService::shared().setStreamingDisplayId().
    std::function<Future<void>(std::optional<std::string> displayId)> setStreamingDisplayId;
    // The user's system-audio setting and its current value. Default: the
    // device storage's audioStreamingEnabled; the reader defaults to reading
    // the observable.
    Observable<bool>* audioSetting = nullptr;
    std::function<bool()> readAudioSetting;
    // Switches native system-audio capture on or off. Default:
    // DisplayWakeService::shared().setSystemAudioCaptureEnabled().
    std::function<Future<bool>(bool enabled)> setSystemAudioCaptureEnabled;
    // Waits the given time (the pause between waking the display and listing
    // the screens). Default: a timer on the event loop.
    std::function<Future<void>(std::chrono::milliseconds)> delay;
};

// Owns the shared screen capture: starts it once for every phone that asks,
// stops it when the session manager no longer needs it, stops it for good at
// shutdown, and keeps the audio track and the native audio capture in step
// with the user's system-audio setting. Created and owned by the session
// manager; main thread only. The owner awaits shutdown() before destroying it.
class ScreenCaptureService {
public:
    static constexpr std::chrono::milliseconds kWakeSettleDelay{500};
    static constexpr int kMinWidth = 1920;
    static constexpr int kMinHeight = 1080;
    static constexpr double kFrameRate = 30.0;
    static inline const QString kLogSource = QStringLiteral("ScreenCapture");

    explicit ScreenCaptureService(ScreenCaptureCollaborators collaborators = {},
                                  ScreenCapturePlatform platform = ScreenCapturePlatform::macOS);
    ~ScreenCaptureService();
    ScreenCaptureService(const ScreenCaptureService&) = delete;
    ScreenCaptureService& operator=(const ScreenCaptureService&) = delete;

    // The running capture, the start in progress, or a new start. Yields
    // nothing when shut down or when the capture could not start; never fails.
    Future<std::optional<SharedScreenCapture>> ensureStarted();
    // Stops and releases the current capture; concurrent calls share one stop.
    // Fails with the first error met while releasing, after trying everything.
    // After shutdown it is the shutdown operation.
    Future<void> stop();
    // Turns audio off and stops the capture for good. Every call returns the
    // same operation.
    Future<void> shutdown();

    // The display-media constraints asked for when capturing source sourceId.
    static nlohmann::json displayMediaConstraints(const std::string& sourceId, bool audio);

private:
    QCoro::Task<std::optional<SharedScreenCapture>> _ensureStartedAfterStop(Future<void> stopping);
    QCoro::Task<void> _startAndStore(int epoch, Completer<std::optional<SharedScreenCapture>> completer);
    QCoro::Task<std::optional<SharedScreenCapture>> _startCapture();
    QCoro::Task<std::optional<SharedScreenCapture>>
    _captureFromSource(rtc::DesktopSource source, std::shared_ptr<rtc::MediaStream>& stream);
    QCoro::Task<void> _cleanUpIncompleteStart(std::shared_ptr<rtc::MediaStream> stream);
    Future<void> _beginStop();
    QCoro::Task<void> _performStop(Completer<void> completer);
    QCoro::Task<void> _finishShutdown(Future<void> stopping, Future<void> audioSync);
    QCoro::Task<void> _disposeCapture(SharedScreenCapture capture);
    static QCoro::Task<void> _disposeStream(std::shared_ptr<rtc::MediaStream> stream);

    Future<void> _syncAudio();
    QCoro::Task<void> _pushAudioSetting();
    bool _audioEnabled() const;
    void _applyAudioToCurrentTrack(bool enabled);
    QString _audioUnavailableReason() const;
    rtc::MediaDevices& _mediaDevices();

    ScreenCaptureCollaborators _collaborators;
    ScreenCapturePlatform _platform;
    ChangeNotifier::Remover _unsubscribeAudioSetting;

    std::optional<SharedScreenCapture> _current;
    std::optional<Future<std::optional<SharedScreenCapture>>> _startup;
    std::optional<Future<void>> _stopping;
    std::optional<Future<void>> _shutdownOperation;
    bool _isShutDown = false;
    int _startEpoch = 0;
    SerialChain _audioChain;
};

} // namespace zib
