/*
 * Sits between a native method channel and one callback. Native reports enter through the handler
 * set in the constructor, reach State::handle and go on to the callback, while start and stop
 * requests travel the other way through a serial chain. Both directions share one State, held by
 * shared pointer, so a request that is still waiting can finish after the service is gone.
 * isMonitoring changes after the native side has answered.
 */
#include "app/desktop/cursor_service.h"

#include "app/core/errors.h"
#include "app/core/log_service.h"
#include "app/desktop/plugin_presence.h"
#include "async/serial_chain.h"
#include "channels/method_channel.h"

namespace zib {

namespace {

// Held by pointer so that resetForTesting() can swap the object. A reference taken from shared()
// before a reset must not be used after it.
std::unique_ptr<CursorService>& sharedInstance() {
    static std::unique_ptr<CursorService> instance = std::make_unique<CursorService>();
    return instance;
}

void log(const QString& message) {
    hlog(message, CursorService::kLogSource);
}

} // namespace

struct CursorService::State {
    MethodChannel channel{kChannelName};
    CursorChangeCallback callback;
    bool isMonitoring = false;
    PluginPresence plugin;
    SerialChain requests; // start and stop requests, one at a time

    // Calls of a known method are answered with success even when their data is malformed or no
    // callback is set, so the native side sees an error answer just for an unknown method.
    void handle(const MethodCall& call, const MethodResult& result) const {
        if (call.method != QStringLiteral("onCursorChanged")) {
            log(QStringLiteral("Unknown method: ") + call.method);
            result.notImplemented();
            return;
        }
        if (!call.arguments.is_object()) {
            log(QStringLiteral("Invalid cursor data format"));
        } else if (callback) {
            // Copied first: the callback may clear or replace itself.
            const CursorChangeCallback deliver = callback;
            deliver(call.arguments);
        }
        result.success();
    }

    // Starts (start) or stops the native monitor unless it is already so.
    static QCoro::Task<void> request(std::shared_ptr<State> state, bool start);
};

CursorService& CursorService::shared() {
    return *sharedInstance();
}

void CursorService::resetForTesting() {
    // The old instance goes first: its destructor removes the channel handler
    // the new one installs.
    sharedInstance().reset();
    sharedInstance() = std::make_unique<CursorService>();
}

CursorService::CursorService()
    : _state(std::make_shared<State>()) {
    // The handler holds State weakly. A strong pointer would keep State alive for as long as the
    // handler is installed.
    const std::weak_ptr<State> weak = _state;
    _state->channel.setMethodCallHandler([weak](const MethodCall& call, const MethodResult& result) {
        if (auto state = weak.lock()) {
            state->handle(call, result);
        } else {
            result.success();
        }
    });
}

CursorService::~CursorService() {
    // State can outlive this object through a queued request, so the handler and callback are
    // dropped here and not left to State's own end.
    _state->channel.setMethodCallHandler({});
    _state->callback = nullptr;
}

void CursorService::setCursorChangeCallback(CursorChangeCallback callback) {
    _state->callback = std::move(callback);
}

bool CursorService::hasCursorChangeCallback() const {
    return static_cast<bool>(_state->callback);
}

bool CursorService::isMonitoring() const {
    return _state->isMonitoring;
}

Future<void> CursorService::startMonitoring() {
    // The lambda owns a reference to State, so the request has it when its turn comes, however
    // late that is.
    return _state->requests.append([state = _state] { return State::request(state, true); });
}

Future<void> CursorService::stopMonitoring() {
    return _state->requests.append([state = _state] { return State::request(state, false); });
}

QCoro::Task<void> CursorService::State::request(std::shared_ptr<State> state, bool start) {
    if (state->plugin.missing()) {
        co_return;
    }
    // Checked when the request's turn comes, not when it was asked for. With two starts in a row,
    // the first sets isMonitoring and the second logs "Already monitoring" and makes no channel
    // call.
    if (state->isMonitoring == start) {
        if (start) {
            log(QStringLiteral("Already monitoring"));
        }
        co_return;
    }
    try {
        auto call = state->channel.invokeMethod(start ? QStringLiteral("startMonitoring")
                                                      : QStringLiteral("stopMonitoring"));
        co_await call;
        // Reached only after a successful answer. A failed start leaves the flag false, so a later
        // start is not taken for a repeat.
        state->isMonitoring = start;
        log(start ? QStringLiteral("Started cursor monitoring")
                  : QStringLiteral("Stopped cursor monitoring"));
    } catch (...) {
        if (state->plugin.shouldLog(std::current_exception())) {
            log((start ? QStringLiteral("Failed to start monitoring: ")
                       : QStringLiteral("Failed to stop monitoring: ")) +
                errorText(std::current_exception()));
        }
    }
}

} // namespace zib
