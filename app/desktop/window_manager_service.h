#pragma once

#include "app/desktop/backends/window_backend.h"
#include "async/future.h"
#include "protocol/window_records.h"

#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zib {

// Keeps the connected phones informed about the computer's windows and carries
// out their window requests. While monitoring it polls the backend every
// second and hands a "window_list" message to the message sink whenever the
// list changed; it answers the phones' "window_focus", "window_fit" and
// "icon_request" messages, and tells the backend which display is streamed.
// The session manager sets the sink, starts and stops monitoring and routes
// the phones' messages here first; the screen capture service sets the
// streaming display. Process-wide singleton; main thread only.
class WindowManagerService {
public:
    // Receives each outgoing message object ({"type", "timestamp", "data"});
    // the session manager encodes it and sends it to every phone.
    using MessageSink = std::function<void(const nlohmann::ordered_json& message)>;

    static constexpr std::chrono::milliseconds kPollInterval{1000};
    static inline const QString kLogSource = QStringLiteral("Window");

    static WindowManagerService& shared();
    // Replaces the shared instance with a fresh one on backend (the platform's
    // backend when none is given), polling every pollInterval. The old
    // instance stops monitoring quietly and drops its sink.
    static void resetForTesting(std::unique_ptr<WindowBackend> backend = nullptr,
                                std::chrono::milliseconds pollInterval = kPollInterval);

    explicit WindowManagerService(
        std::unique_ptr<WindowBackend> backend = WindowBackend::forCurrentPlatform(),
        std::chrono::milliseconds pollInterval = kPollInterval);
    ~WindowManagerService();
    WindowManagerService(const WindowManagerService&) = delete;
    WindowManagerService& operator=(const WindowManagerService&) = delete;

    // Sets the sink, or clears it with an empty function.
    void setMessageSink(MessageSink sink);
    bool hasMessageSink() const;

    // Handles one phone message ({"type", "data"}). Yields true when it was a
    // window message whose operation succeeded; false for any other type, a
    // message missing its fields, text that cannot be decoded (logged) and a
    // failed operation. Never fails.
    Future<bool> processDataChannelMessage(const QString& text);

    // Updates once now, then every poll interval; a change of the list is
    // broadcast. Starting again replaces the timer.
    void startMonitoring();
    void stopMonitoring();
    bool isMonitoring() const;

    // Sends the known list to the sink; with no known windows it lists them
    // first. Never fails.
    Future<void> broadcastWindowList();

    // Backend operations whose failures are logged and yield false.
    Future<bool> focusWindow(const std::string& id);
    Future<bool> setWindowBounds(const std::string& id, double x, double y, double width, double height);
    // Never fails: errors are logged.
    Future<void> setStreamingDisplayId(std::optional<std::string> displayId);

    // The last known windows and focused window; they survive a stop.
    const std::vector<protocol::WindowInfo>& windows() const;
    const std::optional<std::string>& focusedWindowId() const;

private:
    struct State;
    // Shared with the operations in flight, which may outlive a reset instance.
    std::shared_ptr<State> _state;
};

} // namespace zib
