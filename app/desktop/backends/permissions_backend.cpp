/*
 * Queries and requests permissions through the native plug-in, and turns its loosely shaped
 * replies into plain bools. Each operation sends one call and awaits it, and both checks read
 * their flags through grantedFlag. No answer is cached, so each check asks the plug-in again, and
 * errors pass straight to the awaiting caller.
 */
#include "app/desktop/backends/permissions_backend.h"

#include "app/core/errors.h"

namespace zib {

namespace {

// A granted flag from the native answer: missing or null counts as false,
// anything but a bool is a malformed answer.
bool grantedFlag(const ChannelValue& value, const QString& what) {
    if (value.is_null()) {
        return false;
    }
    if (!value.is_boolean()) {
        throw TypeError(QStringLiteral("Expected a bool for ") + what + QStringLiteral(", got ") +
                        QString::fromStdString(value.dump()));
    }
    return value.get<bool>();
}

} // namespace

std::unique_ptr<PermissionsBackend> PermissionsBackend::forCurrentPlatform() {
    return std::make_unique<MethodChannelPermissionsBackend>();
}

MethodChannelPermissionsBackend::MethodChannelPermissionsBackend(QString channelName)
    : _channel(std::move(channelName)) {}

QCoro::Task<PermissionsStatus> MethodChannelPermissionsBackend::checkAll() {
    auto call = _channel.invokeMethod(QStringLiteral("checkAll"));
    const ChannelValue reply = co_await call;
    // Null is let through and ends as two false flags; a list, text or number is rejected.
    if (!reply.is_null() && !reply.is_object()) {
        throw TypeError(QStringLiteral("Expected a map from checkAll, got ") +
                        QString::fromStdString(reply.dump()));
    }
    PermissionsStatus status;
    // Walks the known names rather than the reply's, so the result holds both keys and ignores
    // extra entries. A reply with only screenRecording true gives true for it and false for
    // accessibility.
    for (const QString& key : {permissions::kScreenRecording, permissions::kAccessibility}) {
        const std::string name = key.toStdString();
        // The order of the tests matters: a null reply stops at the first and an absent key at the
        // second, before at() would fail on it.
        status[key] = reply.is_object() && reply.contains(name) && grantedFlag(reply.at(name), key);
    }
    co_return status;
}

QCoro::Task<bool> MethodChannelPermissionsBackend::checkAccessibility() {
    auto call = _channel.invokeMethod(QStringLiteral("checkAccessibility"));
    const ChannelValue reply = co_await call;
    co_return grantedFlag(reply, QStringLiteral("checkAccessibility"));
}

// The reply is discarded, so completion means that the plug-in answered, not that the permission
// was granted; checkAccessibility tells that.
QCoro::Task<void> MethodChannelPermissionsBackend::requestAccessibility() {
    auto call = _channel.invokeMethod(QStringLiteral("requestAccessibility"));
    co_await call;
}

QCoro::Task<void> MethodChannelPermissionsBackend::requestScreenRecording() {
    auto call = _channel.invokeMethod(QStringLiteral("requestScreenRecording"));
    co_await call;
}

} // namespace zib
