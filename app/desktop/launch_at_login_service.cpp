/*
 * Wraps three native calls as coroutines that answer a plain bool. Each goes through ask(), which
 * keeps "answered no" apart from "could not ask" by returning an optional, and the public methods
 * fold both into false. The members are read before the first wait, and ask() holds its own
 * reference to the plug-in state, so a reset during a call does no harm to it.
 */
#include "app/desktop/launch_at_login_service.h"

#include "app/core/log_service.h"
#include "app/desktop/channel_failure_text.h"
#include "channels/method_channel.h"

#include <optional>

namespace zib {

namespace {

std::unique_ptr<LaunchAtLoginService>& sharedInstance() {
    static std::unique_ptr<LaunchAtLoginService> instance = std::make_unique<LaunchAtLoginService>();
    return instance;
}

void launchLog(const QString& message) {
    hlog(QStringLiteral("[LaunchAtLogin] ") + message);
}

QString boolText(bool value) {
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// One call on the plug-in's channel: whether it answered true (no answer
// counts as false); nullopt when the call failed, which is logged after
// failureLog.
QCoro::Task<std::optional<bool>> ask(std::shared_ptr<PluginPresence> plugin, QString method,
                                     ChannelValue arguments, QString failureLog) {
    if (plugin->missing()) {
        // A plug-in known to be missing gives the same empty result as a failed call, but without
        // a log line.
        co_return std::nullopt;
    }
    try {
        const MethodChannel channel(LaunchAtLoginService::kChannel);
        auto call = channel.invokeMethod(std::move(method), std::move(arguments));
        // co_await binds tighter than ==, so the reply is what gets compared with true, and the
        // await stays inside the try so that its error is caught.
        co_return co_await call == true;
    } catch (...) {
        if (plugin->shouldLog(std::current_exception())) {
            launchLog(failureLog + channelFailureText(std::current_exception()));
        }
    }
    co_return std::nullopt;
}

} // namespace

LaunchAtLoginService& LaunchAtLoginService::shared() {
    return *sharedInstance();
}

void LaunchAtLoginService::resetForTesting() {
    sharedInstance() = std::make_unique<LaunchAtLoginService>();
}

QCoro::Task<bool> LaunchAtLoginService::isSupported() {
    auto call =
        ask(_plugin, QStringLiteral("isSupported"), nullptr, QStringLiteral("Failed to check support: "));
    // An empty result becomes false, so the Settings screen sees an unreachable plug-in as no
    // support.
    co_return (co_await call).value_or(false);
}

QCoro::Task<bool> LaunchAtLoginService::isEnabled() {
    auto call =
        ask(_plugin, QStringLiteral("isEnabled"), nullptr, QStringLiteral("Failed to check status: "));
    co_return (co_await call).value_or(false);
}

QCoro::Task<bool> LaunchAtLoginService::setEnabled(bool enabled) {
    auto call = ask(_plugin, QStringLiteral("setEnabled"), {{"enabled", enabled}},
                    QStringLiteral("Failed to set enabled: "));
    const std::optional<bool> applied = co_await call;
    // Logs an outcome only when the native side answered. A refused switch-on reads "Set
    // enabled=true, success=false"; a failed call has been dealt with in ask().
    if (applied) {
        launchLog(QStringLiteral("Set enabled=") + boolText(enabled) + QStringLiteral(", success=") +
                  boolText(*applied));
    }
    co_return applied.value_or(false);
}

} // namespace zib
