#pragma once

#include "async/future.h"

#include <functional>

namespace zib {

// Runs appended asynchronous steps one after another, in the order they were
// appended. A step starts only when the step before it has finished; a step
// that fails does not stop the chain (its error goes to the caller of append,
// the next step runs anyway).
class SerialChain {
public:
    using Step = std::function<QCoro::Task<void>()>;

    // Appends step; the returned future completes (or fails) with the step.
    Future<void> append(Step step);

    // The last appended step, or an already completed future.
    Future<void> tail() const { return _tail; }

private:
    Future<void> _tail = Future<void>::completed();
};

} // namespace zib
