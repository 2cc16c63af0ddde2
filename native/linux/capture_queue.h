#pragma once

#include <cstdint>
#include <functional>

// The serial queue a screen capturer runs on: jobs run one at a time in the
// order they were posted, one-shot timers fire on it, and it tells the time
// (the host's monotonic clock in nanoseconds). The capturer keeps all of its
// state on its queue; tests drive a queue of their own with a virtual clock.
namespace zib::native {

class CaptureQueue {
public:
    using TimerId = std::uint64_t;

    virtual ~CaptureQueue() = default;

    // Runs job on the queue later. Any thread.
    virtual void async(std::function<void()> job) = 0;
    // Runs job on the queue and returns when it has run; inline when the caller
    // already is on the queue (so a job may call it without deadlocking). Any thread.
    virtual void sync(const std::function<void()>& job) = 0;
    // True when called from a job or timer of this queue.
    virtual bool isCurrent() const = 0;

    // A one-shot timer firing fire on the queue after delayNs. On the queue only.
    virtual TimerId startTimer(std::int64_t delayNs, std::function<void()> fire) = 0;
    // Cancels a timer that has not fired; other ids are ignored. On the queue only.
    virtual void cancelTimer(TimerId id) = 0;

    virtual std::int64_t nowNs() const = 0;
};

} // namespace zib::native
