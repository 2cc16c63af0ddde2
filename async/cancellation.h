#pragma once

#include "async/future.h"

#include <stdexcept>

// Cancellation of a wait. The waiter is resumed at once with
// OperationCancelled; the operation it waited for is left to finish (or not)
// on its own, and its late result is dropped.
namespace zib {

class OperationCancelled : public std::runtime_error {
public:
    OperationCancelled()
        : std::runtime_error("operation cancelled") {}
};

class CancelToken {
public:
    // A token that is never cancelled.
    CancelToken();

    bool isCancelled() const;
    // Completes when the token is cancelled.
    Future<void> whenCancelled() const { return _cancelled; }

private:
    friend class CancelSource;
    explicit CancelToken(Future<void> cancelled)
        : _cancelled(std::move(cancelled)) {}
    Future<void> _cancelled;
};

class CancelSource {
public:
    CancelToken token() const { return CancelToken(_completer.future()); }
    void cancel() { _completer.complete(); }
    bool isCancelled() const { return _completer.isCompleted(); }

private:
    Completer<void> _completer;
};

// The result of future, unless token is cancelled first: then OperationCancelled.
template <typename T>
Future<T> withCancellation(Future<T> future, const CancelToken& token) {
    if (token.isCancelled()) {
        return Future<T>::failed(std::make_exception_ptr(OperationCancelled()));
    }
    Completer<T> race;
    future.onComplete([future, race]() mutable {
        try {
            if constexpr (std::is_void_v<T>) {
                future.result();
                race.complete();
            } else {
                race.complete(future.result());
            }
        } catch (...) {
            race.completeError(std::current_exception());
        }
    });
    token.whenCancelled().onComplete(
        [race]() mutable { race.completeError(std::make_exception_ptr(OperationCancelled())); });
    return race.future();
}

} // namespace zib
