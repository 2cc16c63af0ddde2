/*
 * Takes float sound buffers, mixes them down to one channel of 16-bit samples in a fixed scratch
 * array, and hands that array to the delegate. Each buffer passes a row of checks first: recording
 * on, delegate set, size, format, layout. A buffer that fails one is dropped whole and does not
 * advance the sample clock. The delegate sits under a lock and the recording flag is atomic,
 * because control calls and audio delivery may come from different threads.
 */
#include "native/linux/system_audio_device.h"

#include "app/core/log_service.h"
#include "native/linux/screen_capture_switches.h"

#include <QString>
#include <algorithm>
#include <cmath>

namespace zib::native {

namespace {

// The size a buffer list of n buffers takes (a count padded to 8 bytes, then
// 16 bytes per buffer); more than two buffers exceed what the device reads.
constexpr std::size_t bufferListSize(std::size_t buffers) {
    // One buffer takes 24 bytes, two take 40, which is just the limit below, and three take 56.
    return 8 + 16 * buffers;
}
constexpr std::size_t kMaxBufferListSize = 40;

void deviceLog(const QString& message) {
    hlog(QStringLiteral("[SystemAudioDevice] ") + message);
}

std::int16_t toSample(float value) {
    // Full scale is 32767 on both sides: 1.0 gives 32767, -1.0 gives -32767, 0.5 gives 16383 after
    // truncation, and -2.0 is clamped to -32768.
    const double scaled = static_cast<double>(value) * 32767.0;
    if (std::isnan(scaled)) {
        return 0; // a NaN has no sample value (and converting one is undefined)
    }
    // Clamped, then truncated towards zero.
    return static_cast<std::int16_t>(std::clamp(scaled, -32768.0, 32767.0));
}

} // namespace

SystemAudioDevice& SystemAudioDevice::shared() {
    static SystemAudioDevice* device = new SystemAudioDevice; // audio threads may outlive main
    return *device;
}

SystemAudioDevice::SystemAudioDevice() = default;

bool SystemAudioDevice::initializeWithDelegate(std::shared_ptr<AudioDeviceDelegate> delegate) {
    std::lock_guard lock(_delegateLock);
    _delegate = std::move(delegate);
    _initialized = true;
    return true;
}

bool SystemAudioDevice::terminateDevice() {
    {
        std::lock_guard lock(_delegateLock);
        _delegate.reset();
    }
    _initialized = false;
    _recordingInitialized = false;
    _recording.store(false);
    return true;
}

// Compares addresses only; with no delegate set, a null argument matches.
bool SystemAudioDevice::isDelegate(const AudioDeviceDelegate* delegate) {
    std::lock_guard lock(_delegateLock);
    return _delegate.get() == delegate;
}

bool SystemAudioDevice::initializeRecording() {
    _recordingInitialized = true;
    return true;
}

bool SystemAudioDevice::startRecording() {
    deviceLog(QStringLiteral("startRecording"));
    _recording.store(true);
    return true;
}

bool SystemAudioDevice::stopRecording() {
    deviceLog(QStringLiteral("stopRecording"));
    _recording.store(false);
    return true;
}

void SystemAudioDevice::processAudioSampleBuffer(const AudioSampleBuffer& buffer) {
    // The copy keeps the delegate alive through the delivery, which happens without the lock, so
    // the delegate may call back into methods that take it.
    std::shared_ptr<AudioDeviceDelegate> delegate;
    {
        std::lock_guard lock(_delegateLock);
        delegate = _delegate;
    }
    if (!_recording.load() || !delegate) {
        return;
    }
    const std::size_t frames = buffer.frameCount;
    // _convert writes one scratch sample per frame without a bounds check of its own, so this
    // limit has to come first. A longer buffer is dropped, not split.
    if (frames < 1 || frames > kScratchSamples) {
        return;
    }
    if (!buffer.hasFormat || !(buffer.formatFlags & kAudioFormatFlagIsFloat)) {
        if (!_loggedFormatWarning) {
            // Logged once in the device's life, since buffers arrive in a steady stream and would
            // flood the log.
            _loggedFormatWarning = true;
            deviceLog(QStringLiteral("Unexpected audio format (flags: %1), dropping audio")
                          .arg(buffer.hasFormat ? buffer.formatFlags : 0));
        }
        return;
    }
    const std::size_t listSize = bufferListSize(buffer.bufferCount);
    if (buffer.bufferCount == 0 || listSize > kMaxBufferListSize) {
        if (!_loggedExtractionWarning) {
            _loggedExtractionWarning = true;
            deviceLog(
                QStringLiteral("Cannot extract audio buffer list (status: %1, size: %2), dropping audio")
                    .arg(0)
                    .arg(listSize));
        }
        return;
    }
    // Layouts that pass the size check but have no conversion, such as one buffer of six channels,
    // end here without a log line.
    if (!_convert(buffer)) {
        return;
    }
    // Stamped with the count before this buffer: after a first delivery of 480 frames at 0, the
    // next one is stamped 480. Stopping and restarting the recording does not reset the count.
    const AudioTimestamp timestamp{_sampleTime, SCKMonotonicTimeNs()};
    _sampleTime += static_cast<double>(frames);
    delegate->deliverRecordedData(timestamp, 1, frames, _scratch.data());
}

bool SystemAudioDevice::_convert(const AudioSampleBuffer& buffer) {
    const std::size_t n = buffer.frameCount;
    if (buffer.bufferCount == 1 && buffer.channelsPerBuffer == 1) {
        const auto* mono = static_cast<const float*>(buffer.buffers[0]);
        for (std::size_t i = 0; i < n; ++i) {
            _scratch[i] = toSample(mono[i]);
        }
        return true;
    }
    if (buffer.bufferCount == 1 && buffer.channelsPerBuffer == 2) {
        const auto* interleaved = static_cast<const float*>(buffer.buffers[0]);
        for (std::size_t i = 0; i < n; ++i) {
            // Halving the sum keeps two full-scale channels in range: 1.0 and 1.0 give 32767, 1.0
            // and 0.0 give 16383.
            _scratch[i] = toSample((interleaved[2 * i] + interleaved[2 * i + 1]) * 0.5f);
        }
        return true;
    }
    // Planar stereo: each channel has a buffer of its own, so both are read at the same index.
    if (buffer.bufferCount == 2 && buffer.channelsPerBuffer == 1) {
        const auto* left = static_cast<const float*>(buffer.buffers[0]);
        const auto* right = static_cast<const float*>(buffer.buffers[1]);
        for (std::size_t i = 0; i < n; ++i) {
            _scratch[i] = toSample((left[i] + right[i]) * 0.5f);
        }
        return true;
    }
    return false;
}

} // namespace zib::native
