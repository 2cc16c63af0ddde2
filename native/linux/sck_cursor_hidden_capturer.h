#pragma once

#include "native/linux/capture_queue.h"
#include "native/linux/capture_stream.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

// The video source behind the shared screen stream: captures the first display
// without the cursor, hands each frame to its frame sink with timestamps that
// never go backwards, optionally captures the system sound for the system
// audio device, and keeps itself alive: it recovers from transient failures
// with a bounded backoff, stops around display and system sleep, re-sends the
// last picture while the screen is still, and follows the process-wide
// switches (video paused, system audio).
//
// Every field belongs to the capture queue except _audioStream, which the
// audio thread reads under _lock. Public methods may be called from any
// thread: requests run on the queue, the switch methods synchronously.
namespace zib::native {

// Receives the captured frames, on the capturer's queue.
class VideoFrameSink {
public:
    virtual ~VideoFrameSink() = default;
    virtual void didCaptureVideoFrame(const std::shared_ptr<const I420Frame>& frame,
                                      std::int64_t timestampNs) = 0;
};

class SCKCursorHiddenCapturer : public CaptureStreamDelegate,
                                public std::enable_shared_from_this<SCKCursorHiddenCapturer> {
public:
    static constexpr std::int64_t kRecoveryDelayNs = 300'000'000;
    static constexpr std::int64_t kRetryBaseDelayNs = 500'000'000;
    static constexpr unsigned kMaxRetryAttempts = 5;
    static constexpr std::int64_t kHealthyResetNs = 30'000'000'000;
    static constexpr std::int64_t kIdleReplayNs = 200'000'000;

    // The capturer delivers to delegate (held weakly), captures through
    // system and runs on queue, its own.
    static std::shared_ptr<SCKCursorHiddenCapturer> create(std::weak_ptr<VideoFrameSink> delegate,
                                                           std::shared_ptr<CaptureSystem> system,
                                                           std::unique_ptr<CaptureQueue> queue);
    ~SCKCursorHiddenCapturer() override;

    void startCapture(int fps, bool captureAudio);
    // completion (optional) runs on the queue once every stream this capturer
    // started has stopped.
    void stopCapture(std::function<void()> completion);
    // A sleep or wake of the displays (systemSleep false) or of the system.
    void displaySleepChanged(bool asleep, bool systemSleep);

    // Run synchronously on the queue (inline when called from it).
    bool requestRefresh();
    void applyVideoPause();
    void applyAudioIntent();

    CaptureQueue& queue() { return *_videoQueue; }

    // CaptureStreamDelegate
    void streamDidOutputVideo(CaptureStream* stream, const VideoSample& sample) override;
    void streamDidOutputAudio(CaptureStream* stream, const AudioSampleBuffer& buffer) override;
    void streamDidStop(CaptureStream* stream, const CaptureError& error) override;

private:
    SCKCursorHiddenCapturer(std::weak_ptr<VideoFrameSink> delegate, std::shared_ptr<CaptureSystem> system,
                            std::unique_ptr<CaptureQueue> queue);

    using StreamPtr = std::shared_ptr<CaptureStream>;

    void _clearReplay();
    void _invalidateCapture();
    void _stopRetiredStream(const StreamPtr& stream, std::function<void()> completion);
    void _completeStopIfReady();
    void _cancelRecovery();
    bool _wantsVideoOutput() const;
    bool _canRunStream() const;
    void _beginRecoveryIfReady();
    void _queueRecovery();
    bool _isRetryableError(const CaptureError& error) const;
    void _captureFailedWithError(const CaptureError& error);
    void _scheduleRecovery();
    void _scheduleRecoveryAfterDelayNs(std::int64_t delayNs);
    void _displaySleepChanged(bool asleep, bool systemSleep);
    void _applyVideoPause();
    void _applyAudioIntent();
    void _rebuildForSwitch();
    bool _requestRefresh();
    void _armIdleTimer();
    void _forwardBuffer(const std::shared_ptr<const I420Frame>& frame, std::int64_t timestampNs);
    void _armFreshRetry();
    void _replayIfIdleAtTimeNs(std::int64_t nowNs);
    void _startCapture(int fps, bool captureAudio);
    void _startCaptureAsync(int fps, std::uint64_t generation);
    void _captureStartedForStream(const StreamPtr& stream, std::uint64_t generation,
                                  const std::optional<CaptureError>& error);
    void _stopCapture(std::function<void()> completion);
    void _streamDidStop(CaptureStream* stream, const CaptureError& error);
    bool _replayConditions() const;
    void _cancelTimer(std::optional<CaptureQueue::TimerId>& timer);
    void _onQueue(std::function<void(SCKCursorHiddenCapturer&)> job);

    std::weak_ptr<VideoFrameSink> _captureDelegate;
    std::shared_ptr<CaptureSystem> _system;
    std::unique_ptr<CaptureQueue> _videoQueue;

    StreamPtr _stream;
    StreamPtr _startingStream;
    std::mutex _lock;                            // guards _audioStream
    const CaptureStream* _audioStream = nullptr; // identity only
    std::set<StreamPtr> _retiringStreams;
    std::vector<std::function<void()>> _stopCompletions;

    bool _captureRequested = false;
    bool _isCapturing = false;
    bool _startupPending = false;
    bool _captureAudio = false;
    bool _videoPaused = false;
    int _fps = 0;
    bool _displayAsleep = false;
    bool _systemAsleep = false;
    bool _streamSuspended = false;
    bool _streamHasVideo = false;
    std::uint64_t _generation = 0;
    bool _recoveryPending = false;
    bool _recoveryReady = false;
    bool _recoveryIsRetry = false;
    std::optional<CaptureQueue::TimerId> _recoveryTimer;
    unsigned _retryAttempts = 0;
    bool _requiresExplicitResume = false;
    std::int64_t _healthySinceNs = 0;
    std::shared_ptr<const I420Frame> _cachedBuffer;
    std::int64_t _lastFreshTimeNs = 0;
    std::int64_t _lastFreshTimestampNs = 0;
    std::int64_t _lastOutputTimestampNs = -1;
    std::int64_t _lastOutputTimeNs = 0;
    std::optional<CaptureQueue::TimerId> _idleTimer;
    std::optional<CaptureQueue::TimerId> _freshRetryTimer;
    bool _freshRetryNeeded = false;
    std::int64_t _freshRetryIntervalNs = 35'000'000;
};

} // namespace zib::native
