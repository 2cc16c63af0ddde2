/*
 * Carries window queries and commands to the native plug-in and converts its replies. Each public
 * method spawns a coroutine, and whatever has to be sent goes through invoke. Snapshot replies are
 * checked strictly and throw on a wrong shape, while the commands that yield a bool take any other
 * reply as false. Nothing is caught here, so channel and parsing errors end up in the returned
 * future, and no state is kept between calls.
 */
#include "app/desktop/backends/method_channel_window_backend.h"

#include "app/core/errors.h"
#include "app/core/log_service.h"
#include "channels/method_channel.h"

#include <QCoro/QCoroTask>

namespace zib {

namespace {

const QString kLogSource = QStringLiteral("Window");

// The channel is a local of the coroutine, so it stays alive until the reply has arrived.
QCoro::Task<ChannelValue> invoke(QString method, ChannelValue arguments = nullptr) {
    const MethodChannel channel(MethodChannelWindowBackend::kChannelName);
    auto call = channel.invokeMethod(method, std::move(arguments));
    ChannelValue reply = co_await call;
    co_return reply;
}

ChannelValue idArgument(const std::string& id) {
    return {{"id", id}};
}

// Both entries are optional, and null is treated like a missing entry. A reply with windows null
// and focusedWindowId "42" gives an empty list with "42" focused.
protocol::WindowSnapshot readSnapshot(const ChannelValue& reply) {
    protocol::WindowSnapshot snapshot;
    if (reply.is_null()) {
        return snapshot;
    }
    if (!reply.is_object()) {
        throw FormatError(QStringLiteral("the getWindows reply is not a map"));
    }
    if (const auto windows = reply.find("windows"); windows != reply.end() && !windows->is_null()) {
        if (!windows->is_array()) {
            throw FormatError(QStringLiteral("\"windows\" is not a list"));
        }
        // An exception from fromJson leaves the loop, so one unreadable window fails the whole
        // snapshot instead of shortening the list.
        for (const ChannelValue& window : *windows) {
            snapshot.windows.push_back(protocol::WindowInfo::fromJson(window));
        }
    }
    if (const auto focused = reply.find("focusedWindowId"); focused != reply.end() && !focused->is_null()) {
        if (!focused->is_string()) {
            throw FormatError(QStringLiteral("\"focusedWindowId\" is not a text"));
        }
        // Taken as it comes: the id is not compared with the windows read above, so callers must
        // allow for one that is not in the list.
        snapshot.focusedWindowId = focused->get<std::string>();
    }
    return snapshot;
}

QCoro::Task<protocol::WindowSnapshot> loadWindows() {
    auto call = invoke(QStringLiteral("getWindows"));
    const ChannelValue reply = co_await call;
    co_return readSnapshot(reply);
}

// The plug-in answers with a bool; null counts as false.
QCoro::Task<bool> invokeForBool(QString method, ChannelValue arguments) {
    auto call = invoke(std::move(method), std::move(arguments));
    const ChannelValue reply = co_await call;
    // The type is tested before the value is read, so a reply of another kind yields false instead
    // of an error.
    co_return reply.is_boolean() && reply.get<bool>();
}

QCoro::Task<std::optional<protocol::WindowIconData>> loadWindowIcon(std::string id) {
    auto call = invoke(QStringLiteral("getWindowIcon"), idArgument(id));
    const ChannelValue reply = co_await call;
    // Having no icon is a normal answer, so null is sorted out before fromJson, which is left to
    // deal with real icon data.
    if (reply.is_null()) {
        co_return std::nullopt;
    }
    co_return protocol::WindowIconData::fromJson(reply);
}

QCoro::Task<void> sendStreamingDisplayId(std::optional<std::string> displayId) {
    if (!displayId) {
        hlog(QStringLiteral("Clearing streaming display ID"), kLogSource);
        co_return;
    }
    const QString id = QString::fromStdString(*displayId);
    bool isInteger = false;
    // Base 10 is fixed, so prefixes are not interpreted: "12" is sent as 12 and "010" as 10, while
    // "0x1F", "12a" or a number beyond 64 bits clears the flag and is only logged.
    const qint64 number = id.toLongLong(&isInteger, 10);
    if (!isInteger) {
        hlog(QStringLiteral("Invalid display ID format: ") + id, kLogSource);
        co_return;
    }
    auto call = invoke(QStringLiteral("setStreamingDisplayId"), {{"displayId", number}});
    co_await call;
}

} // namespace

Future<protocol::WindowSnapshot> MethodChannelWindowBackend::getWindows() {
    return spawn(loadWindows());
}

Future<bool> MethodChannelWindowBackend::focusWindow(std::string id) {
    return spawn(invokeForBool(QStringLiteral("focusWindow"), idArgument(id)));
}

Future<bool> MethodChannelWindowBackend::setWindowBounds(std::string id, double x, double y, double width,
                                                         double height) {
    ChannelValue arguments = idArgument(id);
    // The bounds are passed on as given; no range or sign is checked on this side.
    arguments["x"] = x;
    arguments["y"] = y;
    arguments["width"] = width;
    arguments["height"] = height;
    return spawn(invokeForBool(QStringLiteral("setWindowBounds"), std::move(arguments)));
}

Future<std::optional<protocol::WindowIconData>> MethodChannelWindowBackend::getWindowIcon(std::string id) {
    return spawn(loadWindowIcon(std::move(id)));
}

Future<void> MethodChannelWindowBackend::setStreamingDisplayId(std::optional<std::string> displayId) {
    return spawn(sendStreamingDisplayId(std::move(displayId)));
}

} // namespace zib
