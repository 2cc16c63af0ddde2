#pragma once

#include <cstdint>
#include <memory>
#include <vector>

// The process-wide switches of screen capture and the set of live capturers,
// all under one lock, and the C entry points through which the display wake
// plug-in drives every capturer: refresh, pause video, switch system audio.
// The entry points may be called from any thread; the lock is held only to
// read or write the switches and to copy the live set, never while a
// capturer runs a request on its queue.
extern "C" {
bool RefreshScreenCapture(void);
bool SetScreenCaptureVideoPaused(bool paused);
bool IsScreenCaptureVideoPaused(void);
bool SetScreenCaptureAudioEnabled(bool enabled);
// The host's monotonic clock in nanoseconds.
std::int64_t SCKMonotonicTimeNs(void);
}

namespace zib::native {

class SCKCursorHiddenCapturer;

// Whether a capturer captures system sound: the global switch once it has
// been set, else what its display-media request wished.
bool SCKDesiredAudio(bool requested);

// Takes capturer out of the live set. Any thread.
void removeLiveCapturer(const SCKCursorHiddenCapturer* capturer);

// Called by a capturer that joins the live set: its copy of the switches.
struct CaptureSwitchState {
    bool videoPaused = false;
    bool captureAudio = false;
};
// Adds capturer to the live set and returns the switches it starts with, in
// one step under the lock.
CaptureSwitchState joinLiveCapturers(const std::shared_ptr<SCKCursorHiddenCapturer>& capturer,
                                     bool requestedAudio);

// Back to the start-up state (no switch set, no live capturer). Tests only.
void resetScreenCaptureSwitchesForTesting();

} // namespace zib::native
