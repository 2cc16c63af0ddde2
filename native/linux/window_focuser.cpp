/*
 * Focuses a window in two stages. focus() first works on the exact window: it moves, restores and
 * raises it, then activates it if needed. If the raise did not succeed, activateRobustly()
 * activates the window, or another one of the process, and judges success by which process owns
 * the active window.
 */
#include "native/linux/window_focuser.h"

#include "native/linux/display_layout.h"
#include "native/linux/window_manager_log.h"
#include "native/linux/window_placer.h"

#include <algorithm>

namespace zib::native {

WindowFocuser::WindowFocuser(std::shared_ptr<WindowSystem> system, Delay delay)
    : _system(std::move(system))
    , _delay(std::move(delay)) {}

QCoro::Task<bool> WindowFocuser::focus(WindowNumber window, ProcessId pid, std::uint32_t streamingDisplayID) {
    const std::vector<WindowNumber> windows = _system->windowsOfProcess(pid);
    const bool found = std::find(windows.begin(), windows.end(), window) != windows.end();
    bool raised = false;
    if (found) {
        // The window is moved before it is restored and raised, so it comes up on the streamed
        // display.
        const DisplayLayout displays(_system->displays());
        WindowPlacer(*_system, displays).moveToStreamingDisplayIfNeeded(window, streamingDisplayID);
        if (_system->isMinimised(window)) {
            _system->unminimise(window);
        }
        raised = _system->raise(window);
    }
    if (windows.empty()) {
        windowManagerLog(QStringLiteral("App with PID %1 not found").arg(pid));
        co_return false;
    }
    if (raised) {
        if (_system->activeWindow() != window) {
            _system->activate(window);
        }
        co_return true;
    }
    // A window that is not in the process's list is replaced by the first one that is; the list is
    // known not to be empty here.
    auto activated = activateRobustly(found ? window : windows.front(), pid);
    co_return co_await activated;
}

QCoro::Task<bool> WindowFocuser::activateRobustly(WindowNumber window, ProcessId pid) {
    _system->activate(window);
    auto settled = _delay(kActivationSettle);
    co_await settled;
    if (isFrontmost(pid)) {
        co_return true;
    }
    // Activation is tried a second time only for a minimised window; otherwise the last check
    // decides.
    if (_system->isMinimised(window)) {
        _system->unminimise(window);
        auto shown = _delay(kUnminimiseSettle);
        co_await shown;
        _system->activate(window);
        auto activated = _delay(kActivationSettle);
        co_await activated;
    }
    co_return isFrontmost(pid);
}

bool WindowFocuser::isFrontmost(ProcessId pid) {
    const std::optional<WindowNumber> active = _system->activeWindow();
    // Another window of the same process being active also counts as success.
    return active && _system->processOf(*active) == pid;
}

} // namespace zib::native
