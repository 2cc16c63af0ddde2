#pragma once

#include "native/linux/capture_queue.h"

#include <QThread>
#include <map>
#include <memory>

class QTimer;

// A CaptureQueue on a thread of its own that runs a Qt event loop, so the
// capture's timers and X connection are served there and never wait for the
// main thread. The destructor cancels the timers and joins the thread; run
// from a job of the queue itself (its last owner let go there), it lets the
// thread end after that job instead, and the thread object is deleted on the
// main thread.
namespace zib::native {

class ThreadCaptureQueue : public CaptureQueue {
public:
    explicit ThreadCaptureQueue(const QString& name);
    ~ThreadCaptureQueue() override;

    void async(std::function<void()> job) override;
    void sync(const std::function<void()>& job) override;
    bool isCurrent() const override;
    TimerId startTimer(std::int64_t delayNs, std::function<void()> fire) override;
    void cancelTimer(TimerId id) override;
    std::int64_t nowNs() const override;

private:
    std::unique_ptr<QThread> _thread;
    std::unique_ptr<QObject> _context;  // lives on _thread; jobs and timers run in its name
    std::map<TimerId, QTimer*> _timers; // on the queue only
    TimerId _nextTimer = 1;
};

} // namespace zib::native
