#pragma once

#include "native/linux/capture_frame.h"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>

// The audio device whose recording is the system sound: the screen capturer
// pushes each captured buffer in (on its audio thread); the device converts it
// to 16-bit mono at 48 kHz and hands it to its delegate, the audio source of
// the display-media stream, while recording. It never plays anything, so it
// has no playout side.
namespace zib::native {

struct AudioTimestamp {
    double sampleTime = 0;       // frames delivered before this run
    std::int64_t hostTimeNs = 0; // the host's monotonic clock
};

// Receives the recorded sound; called on the capturer's audio thread.
class AudioDeviceDelegate {
public:
    virtual ~AudioDeviceDelegate() = default;
    virtual void deliverRecordedData(const AudioTimestamp& timestamp, int busNumber, std::size_t frameCount,
                                     const std::int16_t* samples) = 0;
};

class SystemAudioDevice {
public:
    static constexpr std::size_t kScratchSamples = 8192;
    static constexpr int kSampleRate = 48000; // of what it delivers

    static SystemAudioDevice& shared();

    bool isInitialized() const { return _initialized; }
    bool initializeWithDelegate(std::shared_ptr<AudioDeviceDelegate> delegate);
    bool terminateDevice();
    // True when delegate is the one recording goes to.
    bool isDelegate(const AudioDeviceDelegate* delegate);
    bool isRecordingInitialized() const { return _recordingInitialized; }
    bool initializeRecording();
    bool isRecording() const { return _recording.load(); }
    bool startRecording();
    bool stopRecording();

    // Converts buffer and delivers it while recording; drops what it cannot read.
    void processAudioSampleBuffer(const AudioSampleBuffer& buffer);

    // A device as it is at start-up, for tests of the device itself.
    SystemAudioDevice();

private:
    bool _convert(const AudioSampleBuffer& buffer);

    std::mutex _delegateLock; // swaps of _delegate; a delivery keeps the one it started with
    std::shared_ptr<AudioDeviceDelegate> _delegate;
    bool _initialized = false;
    bool _recordingInitialized = false;
    std::atomic<bool> _recording{false};
    std::array<std::int16_t, kScratchSamples> _scratch{};
    double _sampleTime = 0;
    bool _loggedFormatWarning = false;
    bool _loggedExtractionWarning = false;
};

} // namespace zib::native
