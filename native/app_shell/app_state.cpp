/*
 * Links the host's tray and window to the application logic over one method channel. Incoming
 * calls arrive in handleMethodCall, which stores reported values in _status and emits
 * statusChanged, or answers first and moves the main window on a later event loop turn. Outgoing
 * requests run as coroutines on a copy of the channel. Quitting is an exchange begun by
 * beginTermination, with its outcome sent through terminationReplied. Until setupMethodChannel has
 * run, send does nothing, and closing and quitting are allowed at once.
 */
#include "native/app_shell/app_state.h"

#include "app/core/log_service.h"
#include "async/future.h"
#include "native/app_shell/main_window.h"

#include <QApplication>
#include <QPointer>
#include <QTimer>
#include <memory>

namespace zib {

namespace {

std::unique_ptr<AppState>& sharedInstance() {
    // The registry first: statics end in reverse order, and the instance
    // takes its handler out of the registry when it ends.
    ChannelRegistry::shared();
    static std::unique_ptr<AppState> instance;
    return instance;
}

// Runs action on a later turn of the main loop, after the answer went out.
template <typename Action>
void later(QObject* context, Action action) {
    // The queued call belongs to context: Qt drops it if context is destroyed before the event
    // loop gets to it.
    QMetaObject::invokeMethod(context, std::move(action), Qt::QueuedConnection);
}

} // namespace

// Created on first use with the default fallback. resetForTesting destroys the object handed out
// here, so a reference must not be kept across it.
AppState& AppState::shared() {
    auto& instance = sharedInstance();
    if (!instance) {
        instance = std::make_unique<AppState>();
    }
    return *instance;
}

void AppState::resetForTesting(std::chrono::milliseconds quitFallback) {
    // The new instance starts without a channel, so setupMethodChannel has to be called again.
    sharedInstance() = std::make_unique<AppState>(quitFallback);
}

AppState::AppState(std::chrono::milliseconds quitFallback)
    : _quitFallback(quitFallback) {}

AppState::~AppState() {
    if (_channel) {
        // The installed handler captures this; left in place, it would run on a destroyed object
        // at the next call.
        _channel->setMethodCallHandler({});
    }
}

// Looks the window up anew on each call instead of keeping a pointer, so callers must expect null
// when no window exists.
MainWindow* AppState::mainWindow() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* window = qobject_cast<MainWindow*>(widget)) {
            return window;
        }
    }
    return nullptr;
}

void AppState::setupMethodChannel() {
    _channel.emplace(kChannel, ChannelSide::native);
    _channel->setMethodCallHandler([this](const MethodCall& call, const MethodResult& result) {
        handleMethodCall(call, result);
    });
}

void AppState::handleMethodCall(const MethodCall& call, const MethodResult& result) {
    const ChannelValue& arguments = call.arguments;
    // Answers before the window is touched, so the logic gets its success even when there is no
    // main window. The window is looked up only when the queued action runs, as it may be gone by
    // then.
    const auto windowAction = [this, &result](void (MainWindow::*action)()) {
        result.success(nullptr);
        later(this, [action] {
            if (MainWindow* window = mainWindow()) {
                (window->*action)();
            }
        });
    };
    if (call.method == QLatin1String("updateState")) {
        if (!arguments.is_object()) {
            result.error(QStringLiteral("INVALID_ARGS"), QStringLiteral("Expected dictionary"), arguments);
            return;
        }
        HostStatus& status = _status;
        // Leaves a field as it was when its key is absent or has the wrong type: a
        // connectedClientCount of "3" is skipped, while 3 is stored.
        const auto read = [&arguments](const char* key, auto check, auto& field) {
            const auto value = arguments.find(key);
            if (value != arguments.end() && check(*value)) {
                value->get_to(field);
            }
        };
        const auto isBool = [](const ChannelValue& value) { return value.is_boolean(); };
        const auto isInt = [](const ChannelValue& value) { return value.is_number_integer(); };
        read("isConnectedToServer", isBool, status.isConnectedToServer);
        read("isStreaming", isBool, status.isStreaming);
        read("connectedClientCount", isInt, status.connectedClientCount);
        read("pairedDeviceCount", isInt, status.pairedDeviceCount);
        // Taken whole or not at all: one entry that is no string keeps the old list, while an
        // empty array passes the test and clears it.
        if (const auto names = arguments.find("pairedDeviceNames");
            names != arguments.end() && names->is_array() &&
            std::all_of(names->begin(), names->end(), [](const ChannelValue& name) { return name.is_string(); })) {
            status.pairedDeviceNames.clear();
            for (const ChannelValue& name : *names) {
                status.pairedDeviceNames << QString::fromStdString(name.get<std::string>());
            }
        }
        if (const auto message = arguments.find("statusMessage"); message != arguments.end() && message->is_string()) {
            status.statusMessage = QString::fromStdString(message->get<std::string>());
        }
        // Unlike the other fields, the error does not outlast a report that leaves it out: absent,
        // not a string or empty all reset it.
        const auto error = arguments.find("errorMessage");
        status.errorMessage = error != arguments.end() && error->is_string() && !error->get<std::string>().empty()
                                  ? std::optional(QString::fromStdString(error->get<std::string>()))
                                  : std::nullopt;
        result.success(nullptr);
        // Sent for every accepted report, even when no value has changed.
        Q_EMIT statusChanged();
    } else if (call.method == QLatin1String("updateTerminalSessionCount")) {
        const auto count = arguments.is_object() ? arguments.find("count") : arguments.end();
        // The order of the tests matters: count may be dereferenced only once it is known not to
        // be the end.
        if (!arguments.is_object() || count == arguments.end() || !count->is_number_integer()) {
            result.error(QStringLiteral("INVALID_ARGS"), QStringLiteral("Expected count"), arguments);
            return;
        }
        _status.terminalSessionCount = count->get<int>();
        result.success(nullptr);
        Q_EMIT statusChanged();
    } else if (call.method == QLatin1String("showWindowForPrompt")) {
        windowAction(&MainWindow::showForPrompt);
    } else if (call.method == QLatin1String("restoreWindowAfterPrompt")) {
        windowAction(&MainWindow::restoreAfterPrompt);
    } else if (call.method == QLatin1String("showMainWindow")) {
        windowAction(&MainWindow::showWindow);
    } else if (call.method == QLatin1String("hideMainWindow")) {
        windowAction(&MainWindow::hideWindow);
    } else if (call.method == QLatin1String("notifyPairingComplete")) {
        if (!arguments.is_object()) {
            result.error(QStringLiteral("INVALID_ARGS"), QStringLiteral("Expected dictionary"), arguments);
            return;
        }
        result.success(nullptr);
    } else {
        result.notImplemented();
    }
}

void AppState::send(const QString& method) {
    if (!_channel) {
        return;
    }
    // Channel and method are parameters, not captures: parameters are copied into the coroutine's
    // frame, while captures would go with the temporary lambda at the end of this statement.
    spawn([](MethodChannel channel, QString method) -> QCoro::Task<void> {
        try {
            auto call = channel.invokeMethod(method);
            co_await call;
        } catch (...) {
            // The tray's requests need no answer.
        }
    }(*_channel, method));
}

void AppState::showWorkspaceWindow() {
    if (MainWindow* window = mainWindow()) {
        // Comes before showing, so that the window appears with its workspace title and frame.
        window->setWorkspaceMode(true);
        window->showWindow();
        return;
    }
    // Without a main window, the top-level widget that Qt lists first is brought forward; with
    // none, nothing happens.
    if (const QWidgetList windows = QApplication::topLevelWidgets(); !windows.isEmpty()) {
        windows.front()->show();
        windows.front()->raise();
        windows.front()->activateWindow();
    }
}

void AppState::confirmWindowClose(std::function<void(bool)> completion) {
    if (!_channel) {
        // Here completion runs before this method returns; with a channel it may run much later.
        // Callers must cope with both.
        completion(true);
        return;
    }
    spawn([](MethodChannel channel, std::function<void(bool)> completion) -> QCoro::Task<void> {
        bool close = true;
        try {
            auto call = channel.invokeMethod(QStringLiteral("confirmWindowClose"));
            const ChannelValue answer = co_await call;
            // Only an explicit false keeps the window open; null or 0 counts as yes.
            close = !answer.is_boolean() || answer.get<bool>();
        } catch (...) {
            // An error, a missing handler or no answer all allow the close.
        }
        completion(close);
    }(*_channel, std::move(completion)));
}

AppState::TerminateReply AppState::beginTermination() {
    // A repeated request joins the running negotiation instead of asking the logic twice.
    if (_isTerminating) {
        return TerminateReply::later;
    }
    if (!_channel) {
        return TerminateReply::now;
    }
    // Set before the spawn: a refusal clears the flag, and if that happened inside the call,
    // setting it afterwards would block every later quit.
    _isTerminating = true;
    spawn(negotiateQuit());
    return TerminateReply::later;
}

QCoro::Task<void> AppState::negotiateQuit() {
    // The object may be destroyed while an answer is awaited, so the channel is a local copy, and
    // self is tested after each wait before a member is used.
    const MethodChannel channel = *_channel;
    const QPointer<AppState> self(this);
    bool declined = false;
    try {
        auto asking = channel.invokeMethod(QStringLiteral("confirmQuit"));
        const ChannelValue answer = co_await asking;
        declined = answer.is_boolean() && !answer.get<bool>();
    } catch (...) {
        // Anything but a refusal goes on with the shutdown.
    }
    if (!self) {
        co_return;
    }
    if (declined) {
        // Cleared before the signal, so that a receiver can already begin a new termination.
        _isTerminating = false;
        Q_EMIT terminationReplied(false);
        co_return;
    }
    // The logic has at most the fallback's time to shut down.
    const auto pending = std::make_shared<bool>(true);
    // The timer and the coroutine share pending, and whichever sets it to false first sends the
    // reply. With 5 seconds, an answer after 2 replies at once and the timer later finds false;
    // without an answer the timer replies, and a late answer is ignored.
    QTimer::singleShot(_quitFallback, this, [this, pending] {
        if (std::exchange(*pending, false)) {
            hlog(QStringLiteral("The application logic did not finish its shutdown in time; quitting"),
                 QStringLiteral("AppState"));
            replyTermination(true);
        }
    });
    try {
        auto quitting = channel.invokeMethod(QStringLiteral("quit"));
        // Only the end of the call counts, not its value: an error leads to the same reply as an
        // answer.
        co_await quitting;
    } catch (...) {
    }
    if (self && std::exchange(*pending, false)) {
        replyTermination(true);
    }
}

void AppState::replyTermination(bool terminate) {
    // _isTerminating stays set after a reply of true, so later requests start no second
    // negotiation.
    Q_EMIT terminationReplied(terminate);
}

} // namespace zib
