/*
 * Turns a call into a posted lookup and a wait: the handler found at the opposite end answers
 * through a MethodResult, whose completer resumes the coroutine, and the reply's kind decides
 * between returning and throwing.
 */
#include "channels/method_channel.h"

namespace zib {

namespace {
ChannelSide otherSide(ChannelSide side) {
    return side == ChannelSide::app ? ChannelSide::native : ChannelSide::app;
}
} // namespace

MethodChannel::MethodChannel(QString name, ChannelSide side)
    : _name(std::move(name))
    , _side(side) {}

void MethodChannel::setMethodCallHandler(MethodCallHandler handler) const {
    ChannelRegistry::shared().setHandler(_name, _side, std::move(handler));
}

QCoro::Task<ChannelValue> MethodChannel::invokeMethod(QString method, ChannelValue arguments,
                                                      CancelToken cancel) const {
    // Copied because the coroutine may resume after this MethodChannel is gone; nothing past
    // co_await reads a member.
    const QString channel = _name;
    const ChannelSide target = otherSide(_side);
    Completer<MethodResult::Reply> completer;
    MethodResult result(completer);
    postToMainThread(
        [channel, target, call = MethodCall{method, std::move(arguments)}, result, completer]() mutable {
            // Looked up when the posted call runs, so a handler set after invokeMethod but before
            // that turn still answers. The lambda ignores cancel: cancelling ends the wait, not
            // the handler's work.
            if (auto handler = ChannelRegistry::shared().handler(channel, target)) {
                handler(call, result);
            } else {
                completer.complete(
                    MethodResult::Reply{MethodResult::Reply::Kind::missingPlugin, nullptr, {}, {}});
            }
        });
    auto answered = withCancellation(completer.future(), cancel);
    const auto reply = co_await answered;
    switch (reply.kind) {
    case MethodResult::Reply::Kind::success:
        co_return reply.value;
    case MethodResult::Reply::Kind::error:
        throw PlatformException(reply.code, reply.message, reply.value);
    case MethodResult::Reply::Kind::notImplemented:
        throw MethodNotImplementedException(channel, method);
    case MethodResult::Reply::Kind::missingPlugin:
        break;
    }
    throw MissingPluginException(channel, method);
}

} // namespace zib
