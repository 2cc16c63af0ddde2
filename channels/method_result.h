#pragma once

#include "async/future.h"
#include "channels/channel_value.h"

#include <QString>
#include <memory>

namespace zib {

// The one answer a handler gives to a method call: success, error or not
// implemented. It may be given later and from any thread; the caller receives
// it on the main thread. Answering twice is a programming error and throws
// std::logic_error.
class MethodResult {
public:
    struct Reply {
        // missingPlugin is given by the registry, never by a handler.
        enum class Kind { success, error, notImplemented, missingPlugin } kind = Kind::success;
        ChannelValue value; // success: the result; error: the details
        QString code;       // error only
        QString message;    // error only
    };

    explicit MethodResult(Completer<Reply> completer);

    void success(ChannelValue value = nullptr) const;
    void error(const QString& code, const QString& message, ChannelValue details = nullptr) const;
    void notImplemented() const;

private:
    void answer(Reply reply) const;

    struct Shared {
        Completer<Reply> completer;
        std::atomic<bool> answered{false};
    };
    std::shared_ptr<Shared> _shared;
};

} // namespace zib
