#pragma once

#include "app/signaling/connectivity.h"
#include "async/future.h"

#include <memory>
#include <stdexcept>
#include <vector>

namespace zibtest {

// A connectivity facility driven by the test: every check waits for the test
// to answer it, every subscription's listener is kept (also after it was
// cancelled, so that a late event can be delivered), and cancellation waits
// for cancelGate when the test sets one.
class FakeConnectivity : public zib::Connectivity {
public:
    struct State {
        std::vector<zib::Completer<std::vector<zib::ConnectionKind>>> checks;
        std::vector<ChangeListener> listeners;
        std::vector<ErrorListener> errorListeners;
        int activeSubscriptions = 0;
        bool failSubscribe = false;
        zib::Future<void> cancelGate = zib::Future<void>::completed();

        // Checks never answered fail, so that their waiters end (on the next
        // turn of the event loop) instead of waiting forever.
        ~State() {
            for (auto& check : checks) {
                check.completeError(std::make_exception_ptr(std::runtime_error("the facility went away")));
            }
        }
    };

    explicit FakeConnectivity(std::shared_ptr<State> state)
        : _state(std::move(state)) {}

    QCoro::Task<std::vector<zib::ConnectionKind>> checkConnectivity() override {
        _state->checks.emplace_back();
        auto answer = _state->checks.back().future();
        co_return co_await answer;
    }

    std::unique_ptr<zib::ConnectivitySubscription> subscribe(ChangeListener onChange,
                                                             ErrorListener onError) override {
        if (_state->failSubscribe) {
            throw std::runtime_error("cannot subscribe");
        }
        _state->listeners.push_back(std::move(onChange));
        _state->errorListeners.push_back(std::move(onError));
        ++_state->activeSubscriptions;
        return std::make_unique<Subscription>(_state);
    }

private:
    class Subscription : public zib::ConnectivitySubscription {
    public:
        explicit Subscription(std::shared_ptr<State> state)
            : _state(std::move(state)) {}
        ~Subscription() override {
            if (!_cancelled) {
                --_state->activeSubscriptions;
            }
        }
        QCoro::Task<void> cancel() override {
            auto gate = _state->cancelGate;
            co_await gate;
            _cancelled = true;
            --_state->activeSubscriptions;
        }

    private:
        std::shared_ptr<State> _state;
        bool _cancelled = false;
    };

    std::shared_ptr<State> _state;
};

} // namespace zibtest
