#pragma once

#include "native/linux/window_system.h"

#include <QCoro/QCoroTask>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

// Brings one window to the front for "focusWindow": onto the streamed
// display, out of the minimised state, raised and activated; when raising
// fails, activates the window's application step by step, each step checked
// after a pause. Runs on the main thread; the pauses suspend the task rather
// than the thread.
namespace zib::native {

class WindowFocuser {
public:
    using Delay = std::function<QCoro::Task<void>(std::chrono::milliseconds)>;

    static constexpr std::chrono::milliseconds kActivationSettle{150};
    static constexpr std::chrono::milliseconds kUnminimiseSettle{80};

    // The task keeps system alive until it ends.
    WindowFocuser(std::shared_ptr<WindowSystem> system, Delay delay);

    // Focuses window, which belongs to process pid; false (after the log
    // line) when the process has no managed window, or when no activation
    // step made it the active application.
    QCoro::Task<bool> focus(WindowNumber window, ProcessId pid, std::uint32_t streamingDisplayID);

private:
    // Activates the process's window; true once the active window belongs to the process.
    QCoro::Task<bool> activateRobustly(WindowNumber window, ProcessId pid);
    bool isFrontmost(ProcessId pid);

    std::shared_ptr<WindowSystem> _system;
    Delay _delay;
};

} // namespace zib::native
