/*
 * Turns each input operation into a method name and an argument map, and sends both over the
 * method channel. The operations go through _invoke, which spawns one coroutine per event to await
 * the reply and reduce it to a bool. Those coroutines share one plug-in presence record with the
 * backend, so what one event learns about a missing plug-in applies to the later ones.
 */
#include "app/desktop/backends/method_channel_input_backend.h"

#include "app/core/log_service.h"
#include "channels/method_channel.h"

#include <QCoro/QCoroTask>

namespace zib {

namespace {

const QString kLogSource = QStringLiteral("Input");

// Every real crosses the channel as a 64-bit float and every integer as a
// 64-bit signed integer, whatever kind of number the caller held.
ChannelValue real(double value) {
    return ChannelValue(value);
}
ChannelValue integer(std::int64_t value) {
    return ChannelValue(value);
}

ChannelValue point(double x, double y) {
    return {{"x", real(x)}, {"y", real(y)}};
}

// Adds the button to the map that point builds: button 1 at the centre gives x 0.5, y 0.5, button
// 1.
ChannelValue pointWithButton(std::int64_t button, double x, double y) {
    ChannelValue arguments = point(x, y);
    arguments["button"] = integer(button);
    return arguments;
}

// Holds the presence record by shared pointer, so that a call still waiting for its reply can use
// it after the backend is gone.
QCoro::Task<bool> invoke(std::shared_ptr<PluginPresence> plugin, QString method, ChannelValue arguments) {
    if (plugin->missing()) {
        co_return false;
    }
    try {
        const MethodChannel channel(MethodChannelInputBackend::kChannelName);
        auto call = channel.invokeMethod(method, std::move(arguments));
        const ChannelValue reply = co_await call;
        // The plug-in answers with a bool; anything else counts as not posted.
        co_return reply.is_boolean() && reply.get<bool>();
    } catch (const PlatformException& error) {
        // The plug-in is present but refused this event. This handler must stay ahead of the
        // catch-all, which could rethrow the refusal to the caller instead of yielding false.
        hlog(method + QStringLiteral(" failed: ") + error.message, kLogSource);
        co_return false;
    } catch (...) {
        // A failure that shouldLog accepts goes on to the caller; one it declines falls through to
        // the false below. The test at the top cannot cover events that were already sent when the
        // plug-in turned out to be missing, so they end up here.
        if (plugin->shouldLog(std::current_exception())) {
            throw;
        }
    }
    co_return false;
}

} // namespace

Future<bool> MethodChannelInputBackend::_invoke(const QString& method, ChannelValue arguments) {
    // The coroutine takes the method name and the record by value, so the caller's reference need
    // not outlive this call.
    return spawn(invoke(_plugin, method, std::move(arguments)));
}

Future<bool> MethodChannelInputBackend::mouseMove(double x, double y) {
    return _invoke(QStringLiteral("mouseMove"), point(x, y));
}

Future<bool> MethodChannelInputBackend::mouseDown(std::int64_t button, double x, double y) {
    return _invoke(QStringLiteral("mouseDown"), pointWithButton(button, x, y));
}

Future<bool> MethodChannelInputBackend::mouseUp(std::int64_t button, double x, double y) {
    return _invoke(QStringLiteral("mouseUp"), pointWithButton(button, x, y));
}

Future<bool> MethodChannelInputBackend::doubleClick(double x, double y) {
    return _invoke(QStringLiteral("doubleClick"), point(x, y));
}

Future<bool> MethodChannelInputBackend::scroll(double deltaX, double deltaY, double x, double y) {
    ChannelValue arguments = point(x, y);
    arguments["deltaX"] = real(deltaX);
    arguments["deltaY"] = real(deltaY);
    return _invoke(QStringLiteral("scroll"), std::move(arguments));
}

Future<bool> MethodChannelInputBackend::keyDown(std::int64_t keyCode) {
    return _invoke(QStringLiteral("keyDown"), {{"keyCode", integer(keyCode)}});
}

Future<bool> MethodChannelInputBackend::keyUp(std::int64_t keyCode) {
    return _invoke(QStringLiteral("keyUp"), {{"keyCode", integer(keyCode)}});
}

Future<bool> MethodChannelInputBackend::keyPress(std::int64_t keyCode, std::optional<QString> character) {
    ChannelValue arguments = {{"keyCode", integer(keyCode)}};
    // Without a character the key is left out of the map rather than sent as null.
    if (character) {
        arguments["character"] = toChannelValue(*character);
    }
    return _invoke(QStringLiteral("keyPress"), std::move(arguments));
}

Future<bool> MethodChannelInputBackend::pasteText(QString text) {
    return _invoke(QStringLiteral("pasteText"), {{"text", toChannelValue(text)}});
}

} // namespace zib
