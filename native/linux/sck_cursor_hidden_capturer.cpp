/*
 * Runs one capture stream at a time as a state machine on the capture queue. A start, switch, wake
 * or failure retires the current stream, raises _generation and schedules a recovery; the recovery
 * waits for its timer and for old streams to finish, then asks for the displays and starts a new
 * stream. Callbacks and timers carry the generation they were made for and do nothing once it is
 * outdated. Complete frames go through _forwardBuffer, which fixes their timestamps, and are
 * cached for replay when the screen is still.
 */
#include "native/linux/sck_cursor_hidden_capturer.h"

#include "app/core/log_service.h"
#include "native/linux/screen_capture_switches.h"
#include "native/linux/system_audio_device.h"

#include <QString>
#include <algorithm>

namespace zib::native {

namespace {

constexpr std::int64_t kNsPerMs = 1'000'000;
constexpr std::int64_t kNsPerSecond = 1'000'000'000;
constexpr int kMaxFps = 60;
// Picture size asked for when the stream is wanted for its sound alone; such a stream also runs at
// one frame per second.
constexpr int kAudioOnlyWidth = 2;
constexpr int kAudioOnlyHeight = 2;

void capturerLog(const QString& message) {
    hlog(QStringLiteral("[SCKCursorHiddenCapturer] ") + message);
}

} // namespace

std::shared_ptr<SCKCursorHiddenCapturer>
SCKCursorHiddenCapturer::create(std::weak_ptr<VideoFrameSink> delegate, std::shared_ptr<CaptureSystem> system,
                                std::unique_ptr<CaptureQueue> queue) {
    return std::shared_ptr<SCKCursorHiddenCapturer>(
        new SCKCursorHiddenCapturer(std::move(delegate), std::move(system), std::move(queue)));
}

SCKCursorHiddenCapturer::SCKCursorHiddenCapturer(std::weak_ptr<VideoFrameSink> delegate,
                                                 std::shared_ptr<CaptureSystem> system,
                                                 std::unique_ptr<CaptureQueue> queue)
    : _captureDelegate(std::move(delegate))
    , _system(std::move(system))
    , _videoQueue(std::move(queue)) {}

// The timers capture a raw this, so they are cancelled on the queue, after any job already running
// there, before the fields are destroyed.
SCKCursorHiddenCapturer::~SCKCursorHiddenCapturer() {
    removeLiveCapturer(this);
    _videoQueue->sync([this] {
        _cancelTimer(_recoveryTimer);
        _cancelTimer(_idleTimer);
        _cancelTimer(_freshRetryTimer);
    });
}

// The job holds the capturer weakly while it waits and strongly while it runs, so a queued request
// neither prolongs the capturer's life nor loses it halfway.
void SCKCursorHiddenCapturer::_onQueue(std::function<void(SCKCursorHiddenCapturer&)> job) {
    _videoQueue->async([weak = weak_from_this(), job = std::move(job)] {
        if (auto self = weak.lock()) {
            job(*self);
        }
    });
}

void SCKCursorHiddenCapturer::_cancelTimer(std::optional<CaptureQueue::TimerId>& timer) {
    if (timer) {
        _videoQueue->cancelTimer(*timer);
        timer.reset();
    }
}

// --- Predicates -------------------------------------------------------------

bool SCKCursorHiddenCapturer::_canRunStream() const {
    // System sleep blocks any stream, while a video pause or display sleep blocks it only when no
    // sound is wanted. Paused with sound on, for example, the capture goes on as audio-only.
    return _captureRequested && !_requiresExplicitResume && !(_videoPaused && !_captureAudio) &&
           !_systemAsleep && (!_displayAsleep || _captureAudio);
}

bool SCKCursorHiddenCapturer::_wantsVideoOutput() const {
    return !_videoPaused && !_displayAsleep;
}

bool SCKCursorHiddenCapturer::_replayConditions() const {
    // _isCapturing is set only when the start is confirmed. A frame that comes earlier is cached
    // without arming a timer, and _captureStartedForStream arms it later.
    return !_videoPaused && !_displayAsleep && _streamHasVideo && _isCapturing && _cachedBuffer;
}

// --- Start and stop requests --------------------------------------------------

void SCKCursorHiddenCapturer::startCapture(int fps, bool captureAudio) {
    _onQueue([fps, captureAudio](SCKCursorHiddenCapturer& self) { self._startCapture(fps, captureAudio); });
}

void SCKCursorHiddenCapturer::_startCapture(int fps, bool captureAudio) {
    // A second start is ignored until a stop, even with another frame rate or sound choice.
    if (_captureRequested) {
        return;
    }
    _captureRequested = true;
    _retryAttempts = 0;
    _requiresExplicitResume = false;
    // The process-wide switches win over the argument: the capture begins with the sound and pause
    // state that joining returns.
    const CaptureSwitchState switches = joinLiveCapturers(shared_from_this(), captureAudio);
    _captureAudio = switches.captureAudio;
    _videoPaused = switches.videoPaused;
    // Kept within 1 to 60, which also keeps the division below from meeting zero.
    _fps = fps < 2 ? 1 : std::min(fps, kMaxFps);
    // One frame interval rounded up to a whole millisecond, plus one millisecond.
    const std::int64_t q = kNsPerSecond / _fps;
    // At 60 fps q is 16,666,666 and the result 18,000,000; at 30 fps it is 35,000,000. Being
    // longer than a frame interval, the retry is pushed back as long as frames arrive at full
    // rate.
    _freshRetryIntervalNs = q + 1'999'999 - ((q + 999'999) % kNsPerMs);
    if (!_videoPaused && !IsScreenCaptureVideoPaused()) {
        _system->declareUserActivity();
    }
    _queueRecovery();
}

void SCKCursorHiddenCapturer::stopCapture(std::function<void()> completion) {
    _onQueue([completion = std::move(completion)](SCKCursorHiddenCapturer& self) mutable {
        self._stopCapture(std::move(completion));
    });
}

void SCKCursorHiddenCapturer::_stopCapture(std::function<void()> completion) {
    // Cleared first, so that the stream callbacks that follow cannot start a new generation. The
    // completion is stored before the final check, which runs it at once when nothing is left to
    // stop.
    _captureRequested = false;
    removeLiveCapturer(this);
    _cancelRecovery();
    _invalidateCapture();
    if (completion) {
        _stopCompletions.push_back(std::move(completion));
    }
    _completeStopIfReady();
}

// --- Generations and recovery --------------------------------------------------

void SCKCursorHiddenCapturer::_queueRecovery() {
    // Requests made while a recovery or startup is under way are absorbed by it, so a burst of
    // them causes one restart.
    if (_captureRequested && !_recoveryPending && !_startupPending) {
        _invalidateCapture();
        _scheduleRecovery();
    }
}

void SCKCursorHiddenCapturer::_scheduleRecovery() {
    _scheduleRecoveryAfterDelayNs(kRecoveryDelayNs);
}

void SCKCursorHiddenCapturer::_scheduleRecoveryAfterDelayNs(std::int64_t delayNs) {
    // With video paused and no sound there is nothing to carry. No recovery is left pending here;
    // a later switch change schedules its own.
    if (!_captureRequested || (_videoPaused && !_captureAudio)) {
        return;
    }
    _recoveryPending = true;
    _recoveryReady = false;
    // The recovery stays pending without a timer and without being ready. _displaySleepChanged
    // recognises this combination on wake.
    if (!_canRunStream()) {
        return; // resumes on wake or refresh
    }
    _cancelTimer(_recoveryTimer);
    const std::uint64_t generation = _generation;
    _recoveryTimer = _videoQueue->startTimer(delayNs, [this, generation] {
        _recoveryTimer.reset();
        if (generation != _generation) {
            return;
        }
        _recoveryReady = true;
        _beginRecoveryIfReady();
    });
}

void SCKCursorHiddenCapturer::_beginRecoveryIfReady() {
    // Called both when the timer fires and when a retired stream has stopped; whichever comes last
    // gets through. This keeps a new stream from starting while an old one is still starting or
    // stopping.
    if (!_canRunStream() || !_recoveryPending || !_recoveryReady || _startingStream ||
        !_retiringStreams.empty()) {
        return;
    }
    _recoveryPending = false;
    _recoveryReady = false;
    _recoveryIsRetry = false;
    _startupPending = true;
    capturerLog(QStringLiteral("Starting capture generation %1").arg(_generation));
    _startCaptureAsync(_fps, _generation);
}

void SCKCursorHiddenCapturer::_cancelRecovery() {
    _cancelTimer(_recoveryTimer);
    _recoveryPending = false;
    _recoveryReady = false;
    _recoveryIsRetry = false;
}

void SCKCursorHiddenCapturer::_invalidateCapture() {
    // Everything still in flight for the old number, such as display queries, start results and
    // timers, becomes stale from here on.
    ++_generation;
    _startupPending = false;
    _isCapturing = false;
    _streamHasVideo = false;
    _streamSuspended = false;
    _healthySinceNs = 0;
    StreamPtr stream = std::move(_stream);
    _stream.reset();
    {
        // streamDidOutputAudio holds this lock while it processes a buffer, so once it is taken
        // here the old stream's sound is finished and later buffers no longer match.
        std::lock_guard lock(_lock);
        _audioStream = nullptr;
    }
    _clearReplay();
    if (stream) {
        _retiringStreams.insert(stream);
        // A stream that is still starting is not stopped yet. It stays in the retiring set, which
        // holds back recovery, and _captureStartedForStream stops it once its start reports.
        if (stream != _startingStream) {
            _stopRetiredStream(stream, nullptr);
        }
    }
}

void SCKCursorHiddenCapturer::_stopRetiredStream(const StreamPtr& stream, std::function<void()> completion) {
    _retiringStreams.insert(stream);
    // The callback keeps the stream alive until it has stopped. It erases the stream before the
    // two checks, since both require an empty retiring set.
    stream->stop([weak = weak_from_this(), stream, completion = std::move(completion)] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        self->_retiringStreams.erase(stream);
        self->_completeStopIfReady();
        self->_beginRecoveryIfReady();
        if (completion) {
            completion();
        }
    });
}

void SCKCursorHiddenCapturer::_completeStopIfReady() {
    if (_startingStream || !_retiringStreams.empty()) {
        return;
    }
    // Taken out before running, so each completion runs once and the list being walked cannot
    // change underneath.
    auto completions = std::move(_stopCompletions);
    _stopCompletions.clear();
    for (auto& completion : completions) {
        completion();
    }
}

// --- Starting a generation ------------------------------------------------------

void SCKCursorHiddenCapturer::_startCaptureAsync(int fps, std::uint64_t generation) {
    _system->shareableDisplays(*_videoQueue, [weak = weak_from_this(), fps,
                                              generation](std::vector<CaptureDisplay> displays,
                                                          std::optional<CaptureError> error) {
        auto self = weak.lock();
        // The query is asynchronous: by now the capture may have been stopped, rebuilt or put to
        // sleep, and then the answer is dropped.
        if (!self || generation != self->_generation || !self->_canRunStream()) {
            return;
        }
        if (error || displays.empty()) {
            // An empty list counts as permanent, so it is not retried; a wake, switch change or
            // refresh tries again.
            const CaptureError failure =
                error ? *error : CaptureError{CaptureError::Kind::Permanent, "no display"};
            capturerLog(
                QStringLiteral("Failed to get displays: %1").arg(QString::fromStdString(failure.message)));
            self->_captureFailedWithError(failure);
            return;
        }
        const CaptureDisplay& display = displays.front();
        const bool video = self->_wantsVideoOutput();
        StreamConfiguration configuration;
        // 60 fps gives 16,666,666 ns. The longest value, one second, still fits an int.
        configuration.frameIntervalNs = static_cast<int>(video ? kNsPerSecond / fps : kNsPerSecond);
        configuration.width = video ? display.width : kAudioOnlyWidth;
        configuration.height = video ? display.height : kAudioOnlyHeight;
        configuration.video = video;
        configuration.captureAudio = self->_captureAudio;
        if (!video && !self->_captureAudio) {
            self->_invalidateCapture();
            return;
        }
        StreamPtr stream = self->_system->createStream(*self->_videoQueue, display, configuration, self);
        self->_streamHasVideo = video;
        self->_stream = stream;
        // The same stream sits in both fields until its start reports; _startingStream keeps
        // holding it if _stream is cleared meanwhile.
        self->_startingStream = stream;
        {
            std::lock_guard lock(self->_lock);
            self->_audioStream = self->_captureAudio ? stream.get() : nullptr;
        }
        stream->start([weak, stream, generation](std::optional<CaptureError> startError) {
            if (auto capturer = weak.lock()) {
                capturer->_captureStartedForStream(stream, generation, startError);
            }
        });
    });
}

void SCKCursorHiddenCapturer::_captureStartedForStream(const StreamPtr& stream, std::uint64_t generation,
                                                       const std::optional<CaptureError>& error) {
    // Cleared before anything else, because a set _startingStream blocks recovery and stop
    // completions, and would make _invalidateCapture skip stopping a stream that failed to start.
    if (stream == _startingStream) {
        _startingStream.reset();
    }
    if (generation == _generation && stream == _stream && _canRunStream()) {
        _startupPending = false;
        if (error) {
            capturerLog(
                QStringLiteral("Failed to start capture: %1").arg(QString::fromStdString(error->message)));
            _captureFailedWithError(*error);
            return;
        }
        _isCapturing = true;
        _healthySinceNs = _videoQueue->nowNs();
        bool audio = false;
        {
            std::lock_guard lock(_lock);
            audio = _audioStream == stream.get();
        }
        const QString mode = _streamHasVideo
                                 ? (audio ? QStringLiteral("video+audio") : QStringLiteral("video"))
                                 : QStringLiteral("audio-only");
        capturerLog(QStringLiteral("Capture active generation %1 mode=%2").arg(_generation).arg(mode));
        _armIdleTimer();
        return;
    }
    // The stream was retired while it was starting, so the stop that _invalidateCapture put off
    // happens now.
    _stopRetiredStream(stream, nullptr);
}

// --- Failures -------------------------------------------------------------------

bool SCKCursorHiddenCapturer::_isRetryableError(const CaptureError& error) const {
    switch (error.kind) {
    case CaptureError::Kind::Transient:
        return true;
    case CaptureError::Kind::AudioFailed:
        // A sound failure is worth another try only while sound is wanted.
        return _captureAudio;
    case CaptureError::Kind::UserStopped:
    case CaptureError::Kind::Permanent:
        return false;
    }
    return false;
}

void SCKCursorHiddenCapturer::_captureFailedWithError(const CaptureError& error) {
    // After 30 seconds of health a failure starts with a full retry budget. This must be read
    // before _invalidateCapture resets _healthySinceNs to 0, which means not healthy.
    if (_healthySinceNs != 0 && _videoQueue->nowNs() - _healthySinceNs >= kHealthyResetNs) {
        _retryAttempts = 0;
    }
    if (error.kind == CaptureError::Kind::UserStopped) {
        // Blocks _canRunStream, so a wake does not restart what the user ended; a refresh, a
        // switch change or a new start lifts it.
        _requiresExplicitResume = true;
    }
    _cancelRecovery();
    _invalidateCapture();
    if (!_isRetryableError(error) || !_canRunStream()) {
        return;
    }
    if (_retryAttempts < kMaxRetryAttempts) {
        const unsigned attempt = _retryAttempts++;
        // Doubles with each attempt: 0.5, 1, 2, 4 and 8 seconds, and then the capturer gives up.
        const std::int64_t delayNs = kRetryBaseDelayNs << attempt;
        capturerLog(QStringLiteral("Transient recovery attempt %1/5 in %2s")
                        .arg(attempt + 1)
                        .arg(static_cast<double>(delayNs) / kNsPerSecond, 0, 'f', 1));
        // Set after _cancelRecovery, which clears it. It lets _requestRefresh cut a long backoff
        // short.
        _recoveryIsRetry = true;
        _scheduleRecoveryAfterDelayNs(delayNs);
    } else {
        capturerLog(QStringLiteral("Transient recovery exhausted; awaiting wake or explicit refresh"));
    }
}

void SCKCursorHiddenCapturer::streamDidStop(CaptureStream* stream, const CaptureError& error) {
    _streamDidStop(stream, error);
}

void SCKCursorHiddenCapturer::_streamDidStop(CaptureStream* stream, const CaptureError& error) {
    // A stream that was already replaced may still report its end; that must not bring down the
    // current one.
    if (stream != _stream.get()) {
        return;
    }
    capturerLog(QStringLiteral("Stream stopped with error: %1").arg(QString::fromStdString(error.message)));
    _captureFailedWithError(error);
}

// --- Samples ----------------------------------------------------------------------

void SCKCursorHiddenCapturer::streamDidOutputAudio(CaptureStream* stream, const AudioSampleBuffer& buffer) {
    std::lock_guard lock(_lock);
    // The switch is asked again for each buffer, so a change counts even before the stream has
    // been rebuilt for it.
    if (stream == _audioStream && SCKDesiredAudio(true)) {
        SystemAudioDevice::shared().processAudioSampleBuffer(buffer);
    }
}

void SCKCursorHiddenCapturer::streamDidOutputVideo(CaptureStream* stream, const VideoSample& sample) {
    if (stream != _stream.get() || !_captureRequested || _videoPaused || _displayAsleep || !_streamHasVideo) {
        return;
    }
    if (sample.status != FrameStatus::Complete) {
        // Idle means the picture has not changed, so the cached frame stays good for replay. With
        // other incomplete statuses it is dropped, so that an outdated picture is not sent again.
        if (sample.status != FrameStatus::Idle) {
            _clearReplay();
        }
        if (sample.status == FrameStatus::Suspended || sample.status == FrameStatus::Stopped) {
            _streamSuspended = true;
            _healthySinceNs = 0;
        }
        return;
    }
    // Time spent suspended does not count as healthy; the count begins anew with the first
    // complete frame.
    if (_streamSuspended && _isCapturing) {
        _healthySinceNs = _videoQueue->nowNs();
    }
    _streamSuspended = false;
    if (!sample.frame || sample.presentationNs < 0) {
        return;
    }
    _cachedBuffer = sample.frame;
    _lastFreshTimeNs = _videoQueue->nowNs();
    _lastFreshTimestampNs = sample.presentationNs;
    _forwardBuffer(_cachedBuffer, _lastFreshTimestampNs);
    _armFreshRetry();
    _armIdleTimer();
}

void SCKCursorHiddenCapturer::_forwardBuffer(const std::shared_ptr<const I420Frame>& frame,
                                             std::int64_t timestampNs) {
    if (_videoPaused || _displayAsleep || !_streamHasVideo || !_captureRequested) {
        return;
    }
    const std::int64_t now = _videoQueue->nowNs();
    const std::int64_t last = _lastOutputTimestampNs;
    std::int64_t t = timestampNs;
    // Output timestamps rise by at least one whole millisecond step. After 100.4 ms, a frame
    // stamped 100.9 goes out as 101.0; one stamped 90 and sent 5 ms later becomes 105.4. The last
    // value survives a change of stream, so a new stream with an earlier clock still continues
    // upwards.
    if (last >= 0) {
        if (last >= t) {
            t = last + std::max<std::int64_t>(0, now - _lastOutputTimeNs);
        }
        t = std::max(t, last / kNsPerMs * kNsPerMs + kNsPerMs);
    }
    _lastOutputTimestampNs = t;
    _lastOutputTimeNs = now;
    if (auto delegate = _captureDelegate.lock()) {
        delegate->didCaptureVideoFrame(frame, t);
    }
}

// --- Idle replay --------------------------------------------------------------------

void SCKCursorHiddenCapturer::_armIdleTimer() {
    if (!_replayConditions()) {
        return;
    }
    _cancelTimer(_idleTimer);
    const std::uint64_t generation = _generation;
    _idleTimer = _videoQueue->startTimer(kIdleReplayNs, [this, generation] {
        _idleTimer.reset();
        if (generation == _generation) {
            _replayIfIdleAtTimeNs(_videoQueue->nowNs());
        }
    });
}

void SCKCursorHiddenCapturer::_replayIfIdleAtTimeNs(std::int64_t nowNs) {
    if (!_replayConditions()) {
        return;
    }
    // The replay is stamped as if captured now: a frame stamped 1000 ms goes out again near 1200,
    // then 1400, while the screen stays still.
    const std::int64_t idle = nowNs - _lastFreshTimeNs;
    if (idle >= kIdleReplayNs) {
        // Frames arrive as I420 copies already (the capture's shared memory is
        // free as soon as a frame is converted), so the cached frame is sent as it is.
        _forwardBuffer(_cachedBuffer, _lastFreshTimestampNs + idle);
        // Makes the next fresh frame go out twice, through _armFreshRetry.
        _freshRetryNeeded = true;
    }
    _armIdleTimer();
}

void SCKCursorHiddenCapturer::_armFreshRetry() {
    if (!_replayConditions() || !_freshRetryNeeded) {
        return;
    }
    // Each fresh frame restarts the wait, so the repeat comes once, with the newest picture, after
    // frames pause for longer than the interval.
    _cancelTimer(_freshRetryTimer);
    const std::uint64_t generation = _generation;
    _freshRetryTimer = _videoQueue->startTimer(_freshRetryIntervalNs, [this, generation] {
        _freshRetryTimer.reset();
        if (generation != _generation) {
            return;
        }
        _freshRetryNeeded = false;
        if (!_replayConditions()) {
            return;
        }
        const std::int64_t now = _videoQueue->nowNs();
        // Stamped with the time passed since the fresh frame, but at least one retry interval
        // after the last output.
        _forwardBuffer(_cachedBuffer, std::max(_lastFreshTimestampNs + (now - _lastFreshTimeNs),
                                               _lastOutputTimestampNs + _freshRetryIntervalNs));
        _armIdleTimer();
    });
}

void SCKCursorHiddenCapturer::_clearReplay() {
    _cancelTimer(_idleTimer);
    _cancelTimer(_freshRetryTimer);
    _freshRetryNeeded = false;
    _cachedBuffer.reset();
}

// --- Sleep, wake, switches -------------------------------------------------------------

void SCKCursorHiddenCapturer::displaySleepChanged(bool asleep, bool systemSleep) {
    _onQueue([asleep, systemSleep](SCKCursorHiddenCapturer& self) {
        self._displaySleepChanged(asleep, systemSleep);
    });
}

void SCKCursorHiddenCapturer::_displaySleepChanged(bool asleep, bool systemSleep) {
    // Read before the flag changes, to tell below whether the stream could run right through the
    // sleep.
    const bool wasRunnable = _canRunStream();
    (systemSleep ? _systemAsleep : _displayAsleep) = asleep;
    if (asleep) {
        _clearReplay();
        if (_canRunStream()) {
            return; // sound keeps the stream alive while the displays sleep
        }
        _cancelRecovery();
        _invalidateCapture();
        return;
    }
    _retryAttempts = 0;
    if (!_canRunStream()) {
        _cancelRecovery();
        _invalidateCapture();
        return;
    }
    // Left in place, this parked recovery would make _queueRecovery do nothing, and the capture
    // would not resume.
    if (_recoveryPending && !_recoveryTimer && !_recoveryReady) {
        _cancelRecovery(); // deferred while the stream could not run
    }
    // The stream was built for sound alone while the displays slept, so it has to be replaced to
    // carry a picture.
    if (_wantsVideoOutput() && _stream && !_streamHasVideo) {
        _cancelRecovery();
        _invalidateCapture();
        _scheduleRecovery();
    } else if (wasRunnable && (_isCapturing || _startupPending) && !_streamSuspended) {
        // The stream ran or was starting all along and still suits, so the wake leaves it alone.
        return;
    } else {
        _queueRecovery();
    }
}

void SCKCursorHiddenCapturer::applyVideoPause() {
    _videoQueue->sync([this] { _applyVideoPause(); });
}

void SCKCursorHiddenCapturer::_applyVideoPause() {
    const bool paused = IsScreenCaptureVideoPaused();
    // An unchanged switch must not cost a running stream its rebuild.
    if (!_captureRequested || paused == _videoPaused) {
        return;
    }
    _videoPaused = paused;
    _rebuildForSwitch();
}

void SCKCursorHiddenCapturer::applyAudioIntent() {
    _videoQueue->sync([this] { _applyAudioIntent(); });
}

void SCKCursorHiddenCapturer::_applyAudioIntent() {
    const bool desired = SCKDesiredAudio(_captureAudio);
    if (!_captureRequested || desired == _captureAudio) {
        return;
    }
    _captureAudio = desired;
    _rebuildForSwitch();
}

// A switch changed what the stream must carry: a fresh budget and a new stream.
void SCKCursorHiddenCapturer::_rebuildForSwitch() {
    _retryAttempts = 0;
    _requiresExplicitResume = false;
    _cancelRecovery();
    _invalidateCapture();
    // Does nothing when the switches leave neither picture nor sound to carry, so the capturer
    // then rests without a stream until the next change.
    _scheduleRecovery();
}

bool SCKCursorHiddenCapturer::requestRefresh() {
    bool requested = false;
    _videoQueue->sync([this, &requested] { requested = _requestRefresh(); });
    return requested;
}

bool SCKCursorHiddenCapturer::_requestRefresh() {
    if (!_captureRequested) {
        return false;
    }
    _retryAttempts = 0;
    _requiresExplicitResume = false;
    // A refresh during a backoff of, say, 8 seconds replaces it with the ordinary 300 ms delay.
    // Otherwise _queueRecovery decides, and a start already under way is left to finish.
    if (_recoveryPending && _recoveryIsRetry) {
        _cancelRecovery();
        _scheduleRecovery();
    } else {
        _queueRecovery();
    }
    // True says that capture is requested, not that a stream runs: during sleep the recovery waits
    // for the wake.
    return true;
}

} // namespace zib::native
