/*
 * Callers queue jobs under a mutex; one thread takes them from the front until stopping is set and
 * none remain.
 */
#include "async/serial_worker.h"

namespace zib {

SerialWorker::SerialWorker()
    : _thread([this] { loop(); }) {}

SerialWorker::~SerialWorker() {
    {
        std::lock_guard lock(_mutex);
        _stopping = true;
    }
    _wake.notify_one();
    // The lock must be free by now, since loop takes it to drain the queue.
    _thread.join();
}

void SerialWorker::post(std::function<void()> job) {
    {
        std::lock_guard lock(_mutex);
        _jobs.push_back(std::move(job));
    }
    _wake.notify_one();
}

void SerialWorker::loop() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(_mutex);
            _wake.wait(lock, [this] { return _stopping || !_jobs.empty(); });
            if (_jobs.empty()) {
                return; // stopping, and everything queued has run
            }
            job = std::move(_jobs.front());
            _jobs.pop_front();
        }
        // Runs unlocked, so a job may call post; an exception escaping it terminates the process.
        job();
    }
}

} // namespace zib
