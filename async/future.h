#pragma once

#include "async/main_thread.h"

#include <QCoro/QCoroTask>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

// A Future is the result of an asynchronous operation that any number of
// coroutines may await, before or after it completes (a QCoro::Task can be
// awaited only by its owner). A Completer is the side that produces it.
//
// Everything here lives on the main thread: completing from another thread is
// forwarded there, and waiting coroutines and listeners are resumed on a later
// turn of the event loop, never inside the call that completes the future, so a
// completion never re-enters its caller.
namespace zib {

template <typename T = void>
class Future;

namespace detail {

template <typename T>
using StoredValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <typename T>
struct FutureState {
    std::optional<StoredValue<T>> value;
    std::exception_ptr error;
    std::vector<std::function<void()>> listeners;

    bool isCompleted() const { return value.has_value() || error != nullptr; }

    // Returns false when the state was completed already.
    bool settle(std::optional<StoredValue<T>> v, std::exception_ptr e) {
        if (isCompleted()) {
            return false;
        }
        value = std::move(v);
        error = std::move(e);
        for (auto& listener : std::exchange(listeners, {})) {
            postToMainThread(std::move(listener));
        }
        return true;
    }

    void onComplete(std::function<void()> listener) {
        if (isCompleted()) {
            postToMainThread(std::move(listener));
        } else {
            listeners.push_back(std::move(listener));
        }
    }
};

} // namespace detail

template <typename T>
class Completer;

template <typename T>
class Future {
public:
    // An already completed future (the spec's "already completed operation").
    static Future completed() requires std::is_void_v<T> {
        Future f;
        f._state->value.emplace();
        return f;
    }

    template <typename U = T>
    static Future completed(U value) requires(!std::is_void_v<T>) {
        Future f;
        f._state->value.emplace(std::move(value));
        return f;
    }

    static Future failed(std::exception_ptr error) {
        Future f;
        f._state->error = std::move(error);
        return f;
    }

    bool isCompleted() const { return _state->isCompleted(); }
    bool hasError() const { return _state->error != nullptr; }

    // Calls listener on the main thread once the future has completed.
    void onComplete(std::function<void()> listener) const { _state->onComplete(std::move(listener)); }

    // The result of a completed future: its value, or its error rethrown.
    T result() const {
        if (_state->error) {
            std::rethrow_exception(_state->error);
        }
        if constexpr (!std::is_void_v<T>) {
            return *_state->value;
        }
    }

    auto operator co_await() const noexcept {
        struct Awaiter {
            std::shared_ptr<detail::FutureState<T>> state;
            bool await_ready() const noexcept { return state->isCompleted(); }
            void await_suspend(std::coroutine_handle<> h) const {
                state->onComplete([h] { h.resume(); });
            }
            T await_resume() const { return Future(state).result(); }
        };
        return Awaiter{_state};
    }

    // Identity of the underlying operation: copies of one future compare equal.
    bool operator==(const Future& other) const { return _state == other._state; }

private:
    friend class Completer<T>;
    Future()
        : _state(std::make_shared<detail::FutureState<T>>()) {}
    explicit Future(std::shared_ptr<detail::FutureState<T>> state)
        : _state(std::move(state)) {}

    std::shared_ptr<detail::FutureState<T>> _state;
};

template <typename T = void>
class Completer {
public:
    Completer() = default;

    Future<T> future() const { return _future; }
    bool isCompleted() const { return _future.isCompleted(); }

    // Each returns true when this call completed the future, false when it was
    // completed already. Called off the main thread, the completion is
    // forwarded to the main thread and the call returns true.
    bool complete() requires std::is_void_v<T> { return settle(std::monostate{}, nullptr); }

    template <typename U = T>
    bool complete(U value) requires(!std::is_void_v<T>) {
        return settle(detail::StoredValue<T>(std::move(value)), nullptr);
    }

    bool completeError(std::exception_ptr error) { return settle(std::nullopt, std::move(error)); }

private:
    bool settle(std::optional<detail::StoredValue<T>> value, std::exception_ptr error) {
        auto state = _future._state;
        if (!isMainThread()) {
            postToMainThread([state, value = std::move(value), error = std::move(error)]() mutable {
                state->settle(std::move(value), std::move(error));
            });
            return true;
        }
        return state->settle(std::move(value), std::move(error));
    }

    Future<T> _future;
};

// Starts a task without awaiting it and keeps it running to its end; the
// returned future carries its result or its error to whoever wants it.
template <typename T>
Future<T> spawn(QCoro::Task<T> task) {
    Completer<T> completer;
    auto future = completer.future();
    // The keeper coroutine owns the task until it finishes. QCoro tasks start
    // eagerly and a dropped Task handle does not stop its coroutine, so the
    // keeper itself runs on after this function returns.
    [](QCoro::Task<T> task, Completer<T> completer) -> QCoro::Task<> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await task;
                completer.complete();
            } else {
                completer.complete(co_await task);
            }
        } catch (...) {
            completer.completeError(std::current_exception());
        }
    }(std::move(task), completer);
    return future;
}

} // namespace zib
