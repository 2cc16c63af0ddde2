#pragma once

#include "app/ui/lifecycle_prompts.h"
#include "async/future.h"

#include <QCoro/QCoroTask>
#include <functional>
#include <optional>

namespace zib {

class DeviceStorage;
class TerminalSessionManager;

// The rules for the two questions the native shell asks before it lets the
// window close or the application quit, and the report of the terminal
// session count to the tray: quitting with sessions running asks the user
// (with the window shown for the prompt, and put back when the answer is no);
// closing the window while sessions run shows a notice the user may
// suppress for good; only one close notice is open at a time. Main thread only.
class HostLifecycleController {
public:
    struct Callbacks {
        std::function<QCoro::Task<CloseNoticeAnswer>()> askAboutClosing;
        std::function<QCoro::Task<bool>(int sessionCount)> askAboutQuitting;
        std::function<Future<void>()> showWindowForPrompt;
        std::function<Future<void>()> restoreWindowAfterPrompt;
        std::function<void(int sessionCount)> reportSessionCount;
    };

    HostLifecycleController(TerminalSessionManager& sessions, DeviceStorage& storage, Callbacks callbacks);
    ~HostLifecycleController();
    HostLifecycleController(const HostLifecycleController&) = delete;
    HostLifecycleController& operator=(const HostLifecycleController&) = delete;

    // Listens to the session manager and reports the current count at once.
    void start();
    void stop();

    QCoro::Task<bool> confirmQuit();
    QCoro::Task<bool> confirmWindowClose();

private:
    void onSessionsChanged();

    TerminalSessionManager& _sessions;
    DeviceStorage& _storage;
    Callbacks _callbacks;
    std::function<void()> _stopListening;
    bool _closePromptOpen = false;
    std::optional<int> _reportedCount;
    // Expires with this object; questions that waited check it.
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace zib
