/*
 * Runs jobs and timers one after another on a private thread by posting them to a context object
 * that lives there. The timer table has no lock, so timers may be started and cancelled only from
 * the queue itself. Destruction clears the timers on that thread first, then ends it in one of two
 * ways, depending on which thread is destroying the queue.
 */
#include "native/linux/thread_capture_queue.h"

#include "native/linux/screen_capture_switches.h"

#include <QTimer>

namespace zib::native {

ThreadCaptureQueue::ThreadCaptureQueue(const QString& name)
    : _thread(std::make_unique<QThread>())
    , _context(std::make_unique<QObject>()) {
    _thread->setObjectName(name);
    _context->moveToThread(_thread.get());
    _thread->start();
}

ThreadCaptureQueue::~ThreadCaptureQueue() {
    // Timers have to be deleted on the thread they live on. From another thread this also waits
    // for the jobs posted earlier.
    sync([this] {
        for (auto& [id, timer] : _timers) {
            delete timer;
        }
        _timers.clear();
    });
    if (!isCurrent()) {
        _thread->quit();
        _thread->wait();
        return;
    }
    // A thread cannot join itself: it ends once this job returns. Objects of
    // a finished thread with a deletion pending are deleted as it finishes.
    QThread* thread = _thread.release();
    _context.release()->deleteLater();
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->quit();
}

void ThreadCaptureQueue::async(std::function<void()> job) {
    // Queued even when called from the queue itself, so the job never runs inside the caller.
    QMetaObject::invokeMethod(_context.get(), std::move(job), Qt::QueuedConnection);
}

void ThreadCaptureQueue::sync(const std::function<void()>& job) {
    // A blocking call to its own thread would wait for itself forever, so the job runs in place.
    if (isCurrent()) {
        job();
        return;
    }
    QMetaObject::invokeMethod(_context.get(), job, Qt::BlockingQueuedConnection);
}

bool ThreadCaptureQueue::isCurrent() const {
    return QThread::currentThread() == _thread.get();
}

CaptureQueue::TimerId ThreadCaptureQueue::startTimer(std::int64_t delayNs, std::function<void()> fire) {
    const TimerId id = _nextTimer++;
    auto* timer = new QTimer(_context.get());
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    // Whole milliseconds, rounded up: a timer never fires early.
    constexpr std::int64_t kNsPerMs = 1'000'000;
    // A delay of 1,500,000 ns becomes 2 ms, 1 ns becomes 1 ms, and zero or less becomes 0.
    timer->setInterval(static_cast<int>((std::max<std::int64_t>(delayNs, 0) + kNsPerMs - 1) / kNsPerMs));
    QObject::connect(timer, &QTimer::timeout, _context.get(), [this, id, fire = std::move(fire)] {
        auto it = _timers.find(id);
        if (it == _timers.end()) {
            return;
        }
        // Deleted later because the timer is still emitting its signal. The entry goes before fire
        // runs, so cancelling this id from inside fire finds nothing.
        it->second->deleteLater();
        _timers.erase(it);
        fire();
    });
    _timers.emplace(id, timer);
    timer->start();
    return id;
}

void ThreadCaptureQueue::cancelTimer(TimerId id) {
    auto it = _timers.find(id);
    if (it != _timers.end()) {
        delete it->second;
        _timers.erase(it);
    }
}

std::int64_t ThreadCaptureQueue::nowNs() const {
    return SCKMonotonicTimeNs();
}

} // namespace zib::native
