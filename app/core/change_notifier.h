#pragma once

#include <functional>
#include <map>

namespace zib {

// Tells registered listeners that something changed. Listeners run on the
// caller's thread (the main thread) in registration order; addListener returns
// the function that removes the listener again. A listener may add or remove
// listeners while being notified.
class ChangeNotifier {
public:
    using Listener = std::function<void()>;
    using Remover = std::function<void()>;

    ChangeNotifier() = default;
    ChangeNotifier(const ChangeNotifier&) = delete;
    ChangeNotifier& operator=(const ChangeNotifier&) = delete;
    virtual ~ChangeNotifier() = default;

    [[nodiscard]] Remover addListener(Listener listener) {
        const int id = _nextId++;
        _listeners.emplace(id, std::move(listener));
        return [this, id] { _listeners.erase(id); };
    }

    // Removes every listener.
    void removeAllListeners() { _listeners.clear(); }

protected:
    void notify() {
        const auto listeners = _listeners;
        for (const auto& [id, listener] : listeners) {
            if (_listeners.count(id) != 0) {
                listener();
            }
        }
    }

private:
    std::map<int, Listener> _listeners;
    int _nextId = 0;
};

} // namespace zib
