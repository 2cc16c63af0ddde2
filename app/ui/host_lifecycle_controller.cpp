/*
 * Decides whether a window close or a quit may go ahead, and passes on changes of the session
 * count. start() subscribes to the session manager; stop() or destruction unsubscribes. The two
 * confirm coroutines suspend while the user decides, then check a weak reference to _alive before
 * they touch members again, since the controller may be gone by then.
 */
#include "app/ui/host_lifecycle_controller.h"

#include "app/identity/device_storage.h"
#include "app/terminal/terminal_session_manager.h"

namespace zib {

HostLifecycleController::HostLifecycleController(TerminalSessionManager& sessions, DeviceStorage& storage,
                                                 Callbacks callbacks)
    : _sessions(sessions)
    , _storage(storage)
    , _callbacks(std::move(callbacks)) {}

HostLifecycleController::~HostLifecycleController() {
    stop();
}

void HostLifecycleController::start() {
    stop();
    _stopListening = _sessions.addListener([this] { onSessionsChanged(); });
    onSessionsChanged();
}

void HostLifecycleController::stop() {
    if (_stopListening) {
        // Emptied before the call, so a second stop() does nothing.
        std::exchange(_stopListening, {})();
    }
}

void HostLifecycleController::onSessionsChanged() {
    const int count = static_cast<int>(_sessions.sessions().size());
    // The count starts out unset, so the first call reports even 0; changes that leave the count
    // alone are not reported.
    if (_reportedCount == count) {
        return;
    }
    _reportedCount = count;
    if (_callbacks.reportSessionCount) {
        _callbacks.reportSessionCount(count);
    }
}

QCoro::Task<bool> HostLifecycleController::confirmQuit() {
    const int count = static_cast<int>(_sessions.sessions().size());
    if (count == 0) {
        co_return true;
    }
    const std::weak_ptr<bool> alive = _alive;
    co_await _callbacks.showWindowForPrompt();
    if (alive.expired()) {
        // With the controller gone its callbacks are gone too, so the quit goes ahead without a
        // question.
        co_return true;
    }
    auto asking = _callbacks.askAboutQuitting(count);
    const bool quit = co_await asking;
    if (!quit && !alive.expired()) {
        co_await _callbacks.restoreWindowAfterPrompt();
    }
    co_return quit;
}

QCoro::Task<bool> HostLifecycleController::confirmWindowClose() {
    if (_closePromptOpen) {
        co_return false;
    }
    if (_sessions.sessions().empty() || _storage.isTerminalCloseNoticeSuppressed()) {
        co_return true;
    }
    const std::weak_ptr<bool> alive = _alive;
    _closePromptOpen = true;
    CloseNoticeAnswer answer;
    std::exception_ptr failure;
    try {
        auto asking = _callbacks.askAboutClosing();
        answer = co_await asking;
        if (answer.proceed && answer.dontShowAgain && !alive.expired()) {
            auto storing = _storage.setTerminalCloseNoticeSuppressed(true);
            co_await storing;
        }
    } catch (...) {
        // Held until the flag is cleared below; otherwise a failed prompt would leave
        // _closePromptOpen set and every later close refused.
        failure = std::current_exception();
    }
    if (!alive.expired()) {
        _closePromptOpen = false;
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return answer.proceed;
}

} // namespace zib
