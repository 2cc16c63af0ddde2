/*
 * Turns each public operation into one channel call that ends in a plain bool. The operations
 * supply a method name, its arguments and their log texts to invoke(), which spawns the
 * invokeTask() coroutine and returns its future. The coroutine skips the call if the plug-in is
 * known to be missing, otherwise waits for the reply and maps errors to false. What is known about
 * the plug-in is shared by the operations of one service instance.
 */
#include "app/desktop/display_wake_service.h"

#include "app/core/errors.h"
#include "app/core/log_service.h"
#include "channels/method_channel.h"

#include <QCoro/QCoroTask>
#include <memory>
#include <optional>
#include <utility>

namespace zib {

namespace {

std::unique_ptr<DisplayWakeService>& sharedInstance() {
    static std::unique_ptr<DisplayWakeService> instance = std::make_unique<DisplayWakeService>();
    return instance;
}

void log(const QString& message) {
    hlog(message, DisplayWakeService::kLogSource);
}

// One call on the plug-in's channel. resultLog, when given, is logged with the
// raw reply appended; failureLog is logged with the error appended, unless it
// only repeats that the plug-in is missing.
QCoro::Task<bool> invokeTask(std::shared_ptr<PluginPresence> plugin, QString method, ChannelValue arguments,
                             std::optional<QString> resultLog, QString failureLog) {
    // Checked before a channel is made, so a missing plug-in costs no call and leaves no log line.
    if (plugin->missing()) {
        co_return false;
    }
    try {
        const MethodChannel channel(DisplayWakeService::kChannel);
        auto call = channel.invokeMethod(std::move(method), std::move(arguments));
        const ChannelValue reply = co_await call;
        // Logged before the reply is judged, so a refusal shows up too: a false reply to
        // wakeDisplay() logs "Display wake result: false".
        if (resultLog) {
            log(*resultLog + QString::fromStdString(reply.dump()));
        }
        co_return reply == true; // null, or anything but true, is "not applied"
    } catch (...) {
        if (plugin->shouldLog(std::current_exception())) {
            log(failureLog + errorText(std::current_exception()));
        }
    }
    // Reached after a caught error, logged or not, so callers cannot tell a failed call from a
    // refused one.
    co_return false;
}

} // namespace

Future<bool> DisplayWakeService::invoke(QString method, ChannelValue arguments, std::optional<QString> resultLog,
                                        QString failureLog) {
    // The coroutine gets its own copy of the _plugin pointer and owns its strings and arguments,
    // so it does not depend on this object while it waits.
    return spawn(invokeTask(_plugin, std::move(method), std::move(arguments), std::move(resultLog),
                            std::move(failureLog)));
}

DisplayWakeService& DisplayWakeService::shared() {
    return *sharedInstance();
}

void DisplayWakeService::resetForTesting() {
    // The new instance starts with a fresh PluginPresence, so what the old one learned about the
    // plug-in is forgotten. Calls in flight keep the old one.
    sharedInstance() = std::make_unique<DisplayWakeService>();
}

Future<bool> DisplayWakeService::wakeDisplay() {
    return invoke(QStringLiteral("wakeDisplay"), nullptr, QStringLiteral("Display wake result: "),
                  QStringLiteral("Failed to wake display: "));
}

Future<bool> DisplayWakeService::refreshVideoCapture() {
    return invoke(QStringLiteral("refreshVideoCapture"), nullptr, QStringLiteral("Capture refresh queued: "),
                  QStringLiteral("Failed to refresh capture: "));
}

Future<bool> DisplayWakeService::setVideoCapturePaused(bool paused) {
    // Without a result log, a false reply leaves no line here; just a thrown error is logged. The
    // braces build a map with the single key "paused".
    return invoke(QStringLiteral("setVideoCapturePaused"), {{"paused", paused}}, std::nullopt,
                  QStringLiteral("Failed to set video capture pause: "));
}

Future<bool> DisplayWakeService::setSystemAudioCaptureEnabled(bool enabled) {
    return invoke(QStringLiteral("setSystemAudioCaptureEnabled"), {{"enabled", enabled}}, std::nullopt,
                  QStringLiteral("Failed to set system audio capture: "));
}

Future<bool> DisplayWakeService::setPreventAutoLock(bool enabled) {
    // The plug-in expects the bare boolean here, not a map.
    return invoke(QStringLiteral("setPreventAutoLock"), ChannelValue(enabled), std::nullopt,
                  QStringLiteral("Failed to set automatic lock prevention: "));
}

} // namespace zib
