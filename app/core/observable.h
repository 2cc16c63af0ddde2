#pragma once

#include "app/core/change_notifier.h"

#include <utility>

namespace zib {

// A value that tells its listeners when it changes (setting an equal value
// notifies nobody).
template <typename T>
class Observable : public ChangeNotifier {
public:
    explicit Observable(T initial = T())
        : _value(std::move(initial)) {}

    const T& value() const { return _value; }

    void set(T value) {
        if (value == _value) {
            return;
        }
        _value = std::move(value);
        notify();
    }

private:
    T _value;
};

} // namespace zib
