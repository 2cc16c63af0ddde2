#pragma once

#include "async/future.h"
#include "channels/channel_value.h"

#include <QString>
#include <functional>
#include <memory>

namespace zib {

// Connects the native cursor monitor to the session manager. The monitor
// reports every change of the system cursor's image on the cursor monitor
// channel; the service hands each report, unchanged, to the cursor-change
// callback the session manager sets while phones are connected. The manager
// also starts and stops the native monitor through it. Process-wide
// singleton; main thread only.
class CursorService {
public:
    // Receives the cursor data map ("imageData", "hotSpotX", "hotSpotY",
    // "width", "height", "hash") exactly as the native monitor sent it.
    using CursorChangeCallback = std::function<void(const ChannelValue& cursorData)>;

    static inline const QString kChannelName = QStringLiteral("app.zibdev.cursor_monitor");
    static inline const QString kLogSource = QStringLiteral("Cursor");

    static CursorService& shared();
    // Replaces the shared instance with a fresh one (idle, no callback).
    static void resetForTesting();

    // Installs the handler for the native monitor's calls on the channel.
    CursorService();
    // Removes that handler.
    ~CursorService();
    CursorService(const CursorService&) = delete;
    CursorService& operator=(const CursorService&) = delete;

    // Sets the callback, or clears it with an empty function. Without a
    // callback native reports are dropped.
    void setCursorChangeCallback(CursorChangeCallback callback);
    bool hasCursorChangeCallback() const;

    // True once the native monitor was started and not stopped since.
    bool isMonitoring() const;

    // Starts the native monitor unless it runs already. Starts and stops run
    // one after another in the order they were asked for, so a stop asked for
    // while a start is still waiting for its answer stops what that start
    // began. Never fails: errors are logged.
    Future<void> startMonitoring();
    // Stops the native monitor when it runs. Never fails: errors are logged.
    Future<void> stopMonitoring();

private:
    struct State;
    // Shared with the steps in flight, which may outlive a reset instance.
    std::shared_ptr<State> _state;
};

} // namespace zib
