/*
 * Keeps one process-wide record of the capture switches and the live capturers, and passes changes
 * on to them. A capturer joins the list and reads its starting switches in one locked step. A
 * later change stores the new value, copies the live capturers as strong references, unlocks, and
 * only then calls them. Those calls carry no value, so the switch has to be stored before they are
 * made.
 */
#include "native/linux/screen_capture_switches.h"

#include "native/linux/sck_cursor_hidden_capturer.h"

#include <algorithm>
#include <ctime>
#include <mutex>

namespace zib::native {

namespace {

struct Switches {
    std::mutex lock;
    // Weak, so that being listed does not keep a capturer alive; expired entries are skipped when
    // copied and dropped at the next removal.
    std::vector<std::weak_ptr<SCKCursorHiddenCapturer>> live;
    bool videoPaused = false;
    // While this is false, audioEnabled means nothing and each capturer's own request decides.
    bool audioConfigured = false;
    bool audioEnabled = false;
};

Switches& switches() {
    static Switches* state = new Switches; // never destroyed: capturer threads may outlive main
    return *state;
}

// With the switch never set, a request for true gives true; once it was set to false, the same
// request gives false. The caller holds the lock.
bool desiredAudioLocked(const Switches& s, bool requested) {
    return s.audioConfigured ? s.audioEnabled : requested;
}

std::vector<std::shared_ptr<SCKCursorHiddenCapturer>> snapshotLocked(Switches& s) {
    std::vector<std::shared_ptr<SCKCursorHiddenCapturer>> capturers;
    for (const auto& weak : s.live) {
        if (auto capturer = weak.lock()) {
            capturers.push_back(std::move(capturer));
        }
    }
    return capturers;
}

} // namespace

bool SCKDesiredAudio(bool requested) {
    auto& s = switches();
    std::lock_guard lock(s.lock);
    return desiredAudioLocked(s, requested);
}

CaptureSwitchState joinLiveCapturers(const std::shared_ptr<SCKCursorHiddenCapturer>& capturer,
                                     bool requestedAudio) {
    auto& s = switches();
    std::lock_guard lock(s.lock);
    // Listing and reading share one lock hold: a switch changed earlier is in the returned state,
    // one changed later finds the capturer in its snapshot. Split in two, a change could fall
    // between and be missed.
    s.live.push_back(capturer);
    return {s.videoPaused, desiredAudioLocked(s, requestedAudio)};
}

void removeLiveCapturer(const SCKCursorHiddenCapturer* capturer) {
    auto& s = switches();
    std::lock_guard lock(s.lock);
    std::erase_if(s.live, [capturer](const std::weak_ptr<SCKCursorHiddenCapturer>& weak) {
        auto live = weak.lock();
        return !live || live.get() == capturer;
    });
}

void resetScreenCaptureSwitchesForTesting() {
    auto& s = switches();
    std::lock_guard lock(s.lock);
    s.live.clear();
    s.videoPaused = false;
    s.audioConfigured = false;
    s.audioEnabled = false;
}

} // namespace zib::native

using zib::native::SCKCursorHiddenCapturer;

extern "C" bool RefreshScreenCapture(void) {
    // Declared outside the locked block so that these references are released after the lock; one
    // of them may be a capturer's last.
    std::vector<std::shared_ptr<SCKCursorHiddenCapturer>> capturers;
    {
        auto& s = zib::native::switches();
        std::lock_guard lock(s.lock);
        capturers = zib::native::snapshotLocked(s);
    }
    bool refreshed = false;
    for (const auto& capturer : capturers) {
        // The call stands left of the ||, so it runs for every capturer even after one has
        // returned true.
        refreshed = capturer->requestRefresh() || refreshed;
    }
    return refreshed;
}

extern "C" bool SetScreenCaptureVideoPaused(bool paused) {
    std::vector<std::shared_ptr<SCKCursorHiddenCapturer>> capturers;
    {
        auto& s = zib::native::switches();
        std::lock_guard lock(s.lock);
        s.videoPaused = paused;
        capturers = zib::native::snapshotLocked(s);
    }
    for (const auto& capturer : capturers) {
        capturer->applyVideoPause();
    }
    return true;
}

extern "C" bool IsScreenCaptureVideoPaused(void) {
    auto& s = zib::native::switches();
    std::lock_guard lock(s.lock);
    return s.videoPaused;
}

extern "C" bool SetScreenCaptureAudioEnabled(bool enabled) {
    std::vector<std::shared_ptr<SCKCursorHiddenCapturer>> capturers;
    {
        auto& s = zib::native::switches();
        std::lock_guard lock(s.lock);
        s.audioConfigured = true;
        s.audioEnabled = enabled;
        capturers = zib::native::snapshotLocked(s);
    }
    for (const auto& capturer : capturers) {
        capturer->applyAudioIntent();
    }
    return true;
}

extern "C" std::int64_t SCKMonotonicTimeNs(void) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Widened to 64 bits before multiplying: 2 s and 5 ns give 2,000,000,005.
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}
