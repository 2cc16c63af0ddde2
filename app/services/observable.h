#pragma once

#include <functional>
#include <map>
#include <utility>

namespace zib {

// A value that tells its listeners when it changes. Listeners run on the
// caller's thread (the main thread), in registration order; addListener
// returns the function that removes the listener again.
template <typename T>
class Observable {
public:
    using Listener = std::function<void()>;
    using Remover = std::function<void()>;

    explicit Observable(T initial = T())
        : _value(std::move(initial)) {}
    Observable(const Observable&) = delete;
    Observable& operator=(const Observable&) = delete;

    const T& value() const { return _value; }

    void set(T value) {
        if (value == _value) {
            return;
        }
        _value = std::move(value);
        auto listeners = _listeners; // a listener may remove itself or others
        for (auto& [id, listener] : listeners) {
            if (_listeners.count(id) != 0) {
                listener();
            }
        }
    }

    [[nodiscard]] Remover addListener(Listener listener) {
        const int id = _nextId++;
        _listeners.emplace(id, std::move(listener));
        return [this, id] { _listeners.erase(id); };
    }

private:
    T _value;
    std::map<int, Listener> _listeners;
    int _nextId = 0;
};

} // namespace zib
