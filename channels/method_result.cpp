/*
 * Passes the handler's answer to one completer, shared with its flag by all copies of a
 * MethodResult.
 */
#include "channels/method_result.h"

#include <stdexcept>

namespace zib {

MethodResult::MethodResult(Completer<Reply> completer)
    : _shared(std::make_shared<Shared>()) {
    _shared->completer = std::move(completer);
}

void MethodResult::success(ChannelValue value) const {
    answer({Reply::Kind::success, std::move(value), {}, {}});
}

void MethodResult::error(const QString& code, const QString& message, ChannelValue details) const {
    answer({Reply::Kind::error, std::move(details), code, message});
}

void MethodResult::notImplemented() const {
    answer({Reply::Kind::notImplemented, nullptr, {}, {}});
}

void MethodResult::answer(Reply reply) const {
    // The exchange sets the flag and returns its old value in one step, so of two racing threads
    // one completes and the other throws.
    if (_shared->answered.exchange(true)) {
        throw std::logic_error("a method call was answered twice");
    }
    _shared->completer.complete(std::move(reply));
}

} // namespace zib
