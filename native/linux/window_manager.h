#pragma once

#include "async/serial_worker.h"
#include "channels/channel_registry.h"
#include "native/linux/window_focuser.h"
#include "native/linux/window_system.h"

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// The native window manager plug-in: answers the channel
// "app.zibdev.window_manager" at the native end. It lists the application
// windows (off the main thread, on a connection of its own), focuses a
// window, moves and resizes one to a region of the streamed display, renders
// a window's icon, and remembers which display is streamed. zib-host
// registers it at start-up; the registry's handler owns the instance.
namespace zib::native {

class WindowManager : public std::enable_shared_from_this<WindowManager> {
public:
    static inline const QString kChannelName = QStringLiteral("app.zibdev.window_manager");

    // Makes a window system for the thread that calls it.
    using SystemFactory = std::function<std::unique_ptr<WindowSystem>()>;
    using Delay = WindowFocuser::Delay;

    // Installs a new instance as the native handler of the channel, on the
    // X display displayName ($DISPLAY when empty).
    static void registerWith(ChannelRegistry& registrar, const std::string& displayName = {});
    // The same over another window system; delay is how focusing pauses.
    static void registerWith(ChannelRegistry& registrar, SystemFactory factory, Delay delay);

    // Use registerWith; public for make_shared.
    WindowManager(SystemFactory factory, Delay delay);

    // Main thread.
    void handle(const MethodCall& call, const MethodResult& result);

private:
    void getWindows(const ChannelValue& arguments, const MethodResult& result);
    void focusWindow(const ChannelValue& arguments, const MethodResult& result);
    void setWindowBounds(const ChannelValue& arguments, const MethodResult& result);
    void getWindowIcon(const ChannelValue& arguments, const MethodResult& result);
    void setStreamingDisplayId(const ChannelValue& arguments, const MethodResult& result);
    void checkAccessibility(const ChannelValue& arguments, const MethodResult& result);
    void requestAccessibility(const ChannelValue& arguments, const MethodResult& result);

    // Whether the window system can be reached; logs when it cannot.
    bool isTrusted();
    // A window the id names, with the process that owns it.
    struct OwnedWindow {
        WindowNumber window;
        ProcessId pid;
    };
    // The window of the id and its owner process; logs why when the id names
    // no window or the window has no owner.
    std::optional<OwnedWindow> ownedWindow(const std::string& id);
    std::uint32_t streamingDisplayID() const;

    // What listings read on the discovery thread. They hold this rather than
    // the plug-in, so that the plug-in only ever goes away on the main thread.
    struct Discovery;

    Delay _delay;
    std::shared_ptr<WindowSystem> _system; // main thread
    std::shared_ptr<Discovery> _discovery;
    SerialWorker _discoveryQueue; // last: drained before the fields above go away
};

} // namespace zib::native
