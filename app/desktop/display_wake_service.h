#pragma once

#include "app/desktop/plugin_presence.h"
#include "async/future.h"
#include "channels/channel_value.h"

#include <QString>
#include <memory>
#include <optional>

namespace zib {

// The application side of the native display wake plug-in: wakes the display,
// asks the native capturer for a fresh frame, pauses and resumes the native
// video capture, switches system audio capture and turns the prevention of
// automatic locking on and off. Each operation is one call on the plug-in's
// channel and yields whether the native side applied it; none ever fails
// (a failure is logged and yields false). Once the channel turned out to
// have no plug-in, nothing more is asked and each operation yields false at
// once. Used by the session manager and the screen capture service; main
// thread only.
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

private:
    Future<bool> invoke(QString method, ChannelValue arguments, std::optional<QString> resultLog,
                        QString failureLog);

    std::shared_ptr<PluginPresence> _plugin = std::make_shared<PluginPresence>();
};

} // namespace zib
