#pragma once

#include "async/main_thread.h"

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace zib {

// A stream of events with any number of listeners, on the main thread. Each
// event goes to the listeners subscribed when it was added, on a later turn of
// the event loop, in the order of the events; a listener subscribed after an
// event was added never receives it, and a cancelled subscription receives
// nothing more, not even events already queued for it. Closing delivers the
// done callback after every event added before it.
template <typename T>
class BroadcastStream {
    struct Listener {
        std::function<void(const T&)> onData;
        std::function<void()> onDone;
        bool active = true;
    };
    using Listeners = std::vector<std::shared_ptr<Listener>>;

public:
    // Cancels one subscription; cancelling twice, or after the stream is gone,
    // does nothing.
    class Subscription {
    public:
        Subscription() = default;
        void cancel() {
            if (auto listener = std::exchange(_listener, {}).lock()) {
                listener->active = false;
                listener->onData = nullptr;
                listener->onDone = nullptr;
            }
        }
        bool isActive() const {
            auto listener = _listener.lock();
            return listener && listener->active;
        }

    private:
        friend class BroadcastStream;
        explicit Subscription(std::weak_ptr<Listener> listener)
            : _listener(std::move(listener)) {}
        std::weak_ptr<Listener> _listener;
    };

    BroadcastStream() = default;
    BroadcastStream(const BroadcastStream&) = delete;
    BroadcastStream& operator=(const BroadcastStream&) = delete;

    // A closed stream accepts no listener (the returned subscription is inactive).
    Subscription listen(std::function<void(const T&)> onData, std::function<void()> onDone = {}) {
        if (_closed) {
            return {};
        }
        auto listener = std::make_shared<Listener>(Listener{std::move(onData), std::move(onDone)});
        _listeners.push_back(listener);
        return Subscription(listener);
    }

    bool isClosed() const { return _closed; }

    void add(T event) {
        if (_closed) {
            return;
        }
        pruneCancelled();
        if (_listeners.empty()) {
            return;
        }
        postToMainThread([listeners = _listeners, event = std::move(event)] {
            for (const auto& listener : listeners) {
                if (listener->active && listener->onData) {
                    listener->onData(event);
                }
            }
        });
    }

    void close() {
        if (std::exchange(_closed, true)) {
            return;
        }
        postToMainThread([listeners = std::exchange(_listeners, {})] {
            for (const auto& listener : listeners) {
                if (listener->active) {
                    listener->active = false;
                    if (auto done = std::move(listener->onDone)) {
                        done();
                    }
                }
            }
        });
    }

private:
    void pruneCancelled() {
        std::erase_if(_listeners, [](const auto& listener) { return !listener->active; });
    }

    Listeners _listeners;
    bool _closed = false;
};

} // namespace zib
