/*
 * Runs one screen capture as a small state machine of coroutines that callers join through stored
 * futures. A start pushes the audio setting, wakes the display, waits, picks the first screen,
 * requests its stream and names the display to the window manager; only then does the capture
 * become current. A stop raises the epoch, waits for a running start and the queued audio pushes,
 * and then releases the stream. Starts and stops clear their own record before completing their
 * future, so a resumed caller sees the settled state. Shutdown is the same stop with audio forced
 * off and further starts refused.
 */
#include "app/desktop/screen_capture_service.h"

#include "app/core/errors.h"
#include "app/core/log_service.h"
#include "app/desktop/display_wake_service.h"
#include "app/desktop/window_manager_service.h"
#include "app/identity/device_storage.h"
#include "rtc/webrtc.h"

#include <QCoro/QCoroTimer>
#include <utility>
#include <vector>

namespace zib {

namespace {

using CaptureFuture = Future<std::optional<SharedScreenCapture>>;

void log(const QString& message) {
    hlog(message, ScreenCaptureService::kLogSource);
}

// Fills every collaborator the owner left empty with its default.
ScreenCaptureCollaborators withDefaults(ScreenCaptureCollaborators c) {
    if (!c.wakeDisplay) {
        c.wakeDisplay = [] { return DisplayWakeService::shared().wakeDisplay(); };
    }
    if (!c.setStreamingDisplayId) {
        c.setStreamingDisplayId = [](std::optional<std::string> id) {
            return WindowManagerService::shared().setStreamingDisplayId(std::move(id));
        };
    }
    // The setting is looked up at once, unlike the services reached inside the lambdas, because
    // the constructor subscribes to it. It has to come before the reader's default, which copies
    // this pointer.
    if (!c.audioSetting) {
        c.audioSetting = &DeviceStorage::shared().audioStreamingEnabled();
    }
    if (!c.readAudioSetting) {
        c.readAudioSetting = [setting = c.audioSetting] { return setting->value(); };
    }
    if (!c.setSystemAudioCaptureEnabled) {
        c.setSystemAudioCaptureEnabled = [](bool enabled) {
            return DisplayWakeService::shared().setSystemAudioCaptureEnabled(enabled);
        };
    }
    if (!c.delay) {
        c.delay = [](std::chrono::milliseconds duration) { return spawn(QCoro::sleepFor(duration)); };
    }
    return c;
}

} // namespace

ScreenCaptureService::ScreenCaptureService(ScreenCaptureCollaborators collaborators,
                                           ScreenCapturePlatform platform)
    : _collaborators(withDefaults(std::move(collaborators)))
    , _platform(platform) {
    // The listener holds a bare this, so the subscription must end before the service does:
    // shutdown() removes it, and the destructor does so when shutdown() was not called.
    _unsubscribeAudioSetting = _collaborators.audioSetting->addListener([this] { _syncAudio(); });
}

ScreenCaptureService::~ScreenCaptureService() {
    if (_unsubscribeAudioSetting) {
        _unsubscribeAudioSetting();
    }
}

nlohmann::json ScreenCaptureService::displayMediaConstraints(const std::string& sourceId, bool audio) {
    return {
        {"video",
         {{"deviceId", {{"exact", sourceId}}},
          {"mandatory", {{"minWidth", kMinWidth}, {"minHeight", kMinHeight}, {"frameRate", kFrameRate}}}}},
        {"audio", audio},
    };
}

CaptureFuture ScreenCaptureService::ensureStarted() {
    if (_isShutDown) {
        return CaptureFuture::completed(std::optional<SharedScreenCapture>());
    }
    // This check comes before those for _current and _startup, because during a stop both may
    // still be set although they are about to be released. Whoever asks now waits for the stop and
    // then asks afresh.
    if (_stopping) {
        return spawn(_ensureStartedAfterStop(*_stopping));
    }
    if (_current) {
        return CaptureFuture::completed(_current);
    }
    if (_startup) {
        return *_startup;
    }
    // Recorded before the start runs, so that a start finishing at once
    // clears its own record.
    Completer<std::optional<SharedScreenCapture>> completer;
    _startup = completer.future();
    spawn(_startAndStore(_startEpoch, completer));
    return completer.future();
}

QCoro::Task<std::optional<SharedScreenCapture>>
ScreenCaptureService::_ensureStartedAfterStop(Future<void> stopping) {
    try {
        co_await stopping;
    } catch (...) {
        // The stop's own caller deals with its failure; starting afresh is
        // still what this caller wants.
    }
    // The checks run again, since things may have moved on during the wait: a shutdown yields
    // nothing, and a start begun by another waiter is joined, not repeated.
    auto started = ensureStarted();
    const auto capture = co_await started;
    co_return capture;
}

QCoro::Task<void>
ScreenCaptureService::_startAndStore(int epoch, Completer<std::optional<SharedScreenCapture>> completer) {
    auto started = _startCapture();
    std::optional<SharedScreenCapture> capture = co_await started;
    // The epoch tells whether a stop came in between. A start begun at epoch 0 that is stopped
    // returns to find 1, so its capture is disposed of and its waiters get nothing.
    if (capture && !_isShutDown && _startEpoch == epoch) {
        if (capture->audioTrack) {
            // Read again here because a change made during the start passed this track by:
            // _applyAudioToCurrentTrack only reaches the track in _current, which was empty until
            // now.
            capture->audioTrack->setEnabled(_collaborators.readAudioSetting());
        }
        _current = capture;
    } else if (capture) {
        // Stopped or shut down while starting: this capture is nobody's.
        auto discarded = _disposeCapture(*capture);
        capture.reset();
        try {
            co_await discarded;
        } catch (...) {
            log(QStringLiteral("Failed to clean up incomplete screen capture: ") +
                errorText(std::current_exception()));
        }
    }
    // Cleared before the completion below, so that a caller resumed by it finds either _current or
    // room for a new start, not a start that is already over.
    if (_startup == completer.future()) {
        _startup.reset();
    }
    completer.complete(capture);
}

QCoro::Task<std::optional<SharedScreenCapture>> ScreenCaptureService::_startCapture() {
    std::shared_ptr<rtc::MediaStream> stream;
    // Kept for use after the handler, because C++ does not allow co_await inside a catch block and
    // cleaning up has to wait for the stream.
    std::exception_ptr failure;
    try {
        auto audioSynced = _syncAudio();
        co_await audioSynced;
        auto woken = _collaborators.wakeDisplay();
        // The answer is ignored, so the start goes on even when the wake reports false; an
        // exception, on the other hand, ends it.
        co_await woken;
        auto settled = _collaborators.delay(kWakeSettleDelay);
        co_await settled;

        auto listed = _mediaDevices().desktopSources({"screen"});
        const std::vector<rtc::DesktopSource> sources = co_await listed;
        if (sources.empty()) {
            log(QStringLiteral("No screen sources available"));
            co_return std::nullopt;
        }
        const rtc::DesktopSource source = sources.front();
        log(QStringLiteral("Capturing screen: ") + QString::fromStdString(source.name) +
            QStringLiteral(" (id: ") + QString::fromStdString(source.id) + QStringLiteral(")"));

        const bool audioWanted = _collaborators.readAudioSetting();
        auto requested = _mediaDevices().getDisplayMedia(displayMediaConstraints(source.id, audioWanted));
        stream = co_await requested;

        const auto videoTracks = stream->videoTracks();
        if (videoTracks.empty()) {
            log(QStringLiteral("No video tracks in captured stream"));
            auto cleaned = _cleanUpIncompleteStart(std::exchange(stream, nullptr));
            co_await cleaned;
            co_return std::nullopt;
        }
        SharedScreenCapture capture{stream, videoTracks.front(), nullptr};
        capture.videoTrack->setEnabled(true);
        const auto audioTracks = stream->audioTracks();
        if (!audioTracks.empty()) {
            capture.audioTrack = audioTracks.front();
            capture.audioTrack->setEnabled(!_isShutDown && _collaborators.readAudioSetting());
        }

        auto audioResynced = _syncAudio();
        co_await audioResynced;
        if (audioWanted) {
            log(QStringLiteral("System audio ") +
                (capture.audioTrack ? QStringLiteral("enabled") : _audioUnavailableReason()));
        }
        // The local stream still shares ownership with the capture here, so if this call throws,
        // the failure path can release what was already acquired.
        auto displaySet = _collaborators.setStreamingDisplayId(source.id);
        co_await displaySet;
        log(QStringLiteral("Screen capture started"));
        co_return capture;
    } catch (...) {
        failure = std::current_exception();
    }
    log(QStringLiteral("Failed to start screen capture: ") + errorText(failure));
    if (stream) {
        auto cleaned = _cleanUpIncompleteStart(std::move(stream));
        co_await cleaned;
    }
    co_return std::nullopt;
}

QCoro::Task<void> ScreenCaptureService::_cleanUpIncompleteStart(std::shared_ptr<rtc::MediaStream> stream) {
    auto disposed = _disposeStream(std::move(stream));
    try {
        co_await disposed;
    } catch (...) {
        log(QStringLiteral("Failed to clean up incomplete screen capture: ") +
            errorText(std::current_exception()));
    }
}

Future<void> ScreenCaptureService::stop() {
    if (_shutdownOperation) {
        return *_shutdownOperation;
    }
    return _beginStop();
}

Future<void> ScreenCaptureService::_beginStop() {
    // A stop in progress needs no new epoch: while _stopping is set, ensureStarted waits and
    // begins nothing that would have to be discarded.
    if (_stopping) {
        return *_stopping;
    }
    ++_startEpoch; // a start still running discards what it builds
    Completer<void> completer;
    _stopping = completer.future();
    spawn(_performStop(completer));
    // Taken from the completer, not from _stopping: with nothing to wait for, _performStop may
    // have finished already and emptied that record.
    return completer.future();
}

QCoro::Task<void> ScreenCaptureService::_performStop(Completer<void> completer) {
    // A start still recorded here sees the raised epoch and disposes of its own capture. Waiting
    // for it keeps the stop from being reported done while that stream is still open.
    if (_startup) {
        auto starting = *_startup;
        co_await starting; // never fails
    }
    auto audioPushed = _audioChain.tail();
    try {
        co_await audioPushed;
    } catch (...) {
        // Audio pushes log their own failures.
    }
    std::exception_ptr error;
    if (auto capture = std::exchange(_current, std::nullopt)) {
        auto disposed = _disposeCapture(*capture);
        try {
            co_await disposed;
        } catch (...) {
            error = std::current_exception();
        }
    }
    // The record goes before the result is delivered, on failure too; otherwise a caller waiting
    // in _ensureStartedAfterStop would find the finished stop and wait on it again.
    if (_stopping == completer.future()) {
        _stopping.reset();
    }
    if (error) {
        completer.completeError(error);
    } else {
        completer.complete();
    }
}

Future<void> ScreenCaptureService::shutdown() {
    if (_shutdownOperation) {
        return *_shutdownOperation;
    }
    // Set before the sync and the stop below: it makes _audioEnabled() false, refuses new starts
    // and has a running one discard its capture.
    _isShutDown = true;
    if (auto unsubscribe = std::exchange(_unsubscribeAudioSetting, nullptr)) {
        unsubscribe();
    }
    // Queued ahead of the stop, so that the chain's tail, which _performStop waits for, includes
    // this last push.
    auto audioSync = _syncAudio(); // now pushes false
    auto stopping = _beginStop();
    _shutdownOperation = spawn(_finishShutdown(stopping, audioSync));
    return *_shutdownOperation;
}

QCoro::Task<void> ScreenCaptureService::_finishShutdown(Future<void> stopping, Future<void> audioSync) {
    std::exception_ptr error;
    try {
        co_await stopping;
    } catch (...) {
        error = std::current_exception();
    }
    try {
        co_await audioSync;
    } catch (...) {
        // Audio pushes log their own failures.
    }
    if (error) {
        std::rethrow_exception(error);
    }
}

QCoro::Task<void> ScreenCaptureService::_disposeCapture(SharedScreenCapture capture) {
    log(QStringLiteral("Stopping screen capture"));
    auto disposed = _disposeStream(std::move(capture.stream));
    co_await disposed;
}

// Stops every track (audio first), all at once, then disposes the stream. Every
// step is tried; the first failure is raised at the end.
QCoro::Task<void> ScreenCaptureService::_disposeStream(std::shared_ptr<rtc::MediaStream> stream) {
    std::exception_ptr firstError;
    // First means first in the order of these loops, not in time. If a video track's stop() throws
    // when called and the audio track's future fails, the video error is raised, because the calls
    // are all made before the futures are awaited.
    const auto keepFirst = [&firstError](std::exception_ptr error) {
        if (!firstError) {
            firstError = std::move(error);
        }
    };
    std::vector<Future<void>> stops;
    auto tracks = stream->audioTracks();
    for (auto& track : stream->videoTracks()) {
        tracks.push_back(std::move(track));
    }
    for (const auto& track : tracks) {
        try {
            stops.push_back(track->stop());
        } catch (...) {
            keepFirst(std::current_exception());
        }
    }
    for (const auto& stopped : stops) {
        try {
            co_await stopped;
        } catch (...) {
            keepFirst(std::current_exception());
        }
    }
    try {
        auto disposed = stream->dispose();
        co_await disposed;
    } catch (...) {
        keepFirst(std::current_exception());
    }
    if (firstError) {
        std::rethrow_exception(firstError);
    }
}

// Sets the audio track at once and queues the native push behind the earlier
// ones, so the native side sees the values in the order they changed.
Future<void> ScreenCaptureService::_syncAudio() {
    _applyAudioToCurrentTrack(_audioEnabled());
    return _audioChain.append([this] { return _pushAudioSetting(); });
}

QCoro::Task<void> ScreenCaptureService::_pushAudioSetting() {
    // The value is read when this push gets its turn, not when it was queued. If the setting goes
    // on and off again behind a slow push, both queued pushes send off, and the last one matches
    // the latest setting.
    const bool enabled = _audioEnabled();
    _applyAudioToCurrentTrack(enabled);
    try {
        auto pushed = _collaborators.setSystemAudioCaptureEnabled(enabled);
        const bool applied = co_await pushed;
        if (!applied) {
            log(QStringLiteral("Native audio capture update rejected"));
        }
    } catch (...) {
        log(QStringLiteral("Native audio capture update failed: ") + errorText(std::current_exception()));
    }
}

bool ScreenCaptureService::_audioEnabled() const {
    return !_isShutDown && _collaborators.readAudioSetting();
}

void ScreenCaptureService::_applyAudioToCurrentTrack(bool enabled) {
    if (_current && _current->audioTrack) {
        _current->audioTrack->setEnabled(enabled);
    }
}

QString ScreenCaptureService::_audioUnavailableReason() const {
    switch (_platform) {
    case ScreenCapturePlatform::macOS:
        return QStringLiteral("unavailable (requires macOS 13+)");
    }
    return QStringLiteral("unavailable");
}

rtc::MediaDevices& ScreenCaptureService::_mediaDevices() {
    if (!_collaborators.mediaDevices) {
        _collaborators.mediaDevices = &rtc::defaultMediaDevices();
    }
    return *_collaborators.mediaDevices;
}

} // namespace zib
