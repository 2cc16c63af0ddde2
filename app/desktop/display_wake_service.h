#pragma once

#include "async/future.h"

#include <QString>

namespace zib {

// The application side of the native display wake plug-in: wakes the display,
// asks the native capturer for a fresh frame, pauses and resumes the native
// video capture, switches system audio capture and turns the prevention of
// automatic locking on and off. Each operation is one call on the plug-in's
// channel and yields whether the native side applied it; none ever fails
// (a failure is logged and yields false). Used by the session manager and the
// screen capture service; main thread only, no state of its own.
class DisplayWakeService {
public:
    static inline const QString kChannel = QStringLiteral("app.zibdev.display_wake");
    static inline const QString kLogSource = QStringLiteral("DisplayWakeService");

    static DisplayWakeService& shared();
    static void resetForTesting();

    Future<bool> wakeDisplay();
    Future<bool> refreshVideoCapture();
    Future<bool> setVideoCapturePaused(bool paused);
    Future<bool> setSystemAudioCaptureEnabled(bool enabled);
    Future<bool> setPreventAutoLock(bool enabled);
};

} // namespace zib
