#pragma once

#include "async/future.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace zib {

// One background thread that runs posted jobs one at a time, in the order they
// were posted. For blocking work (file I/O) that must not hold up the main
// loop and must not be reordered. The destructor runs the jobs still queued,
// then joins the thread.
//
// post and run may be called from any thread; the futures of run complete on
// the main thread.
class SerialWorker {
public:
    SerialWorker();
    ~SerialWorker();
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;

    void post(std::function<void()> job);

    // Runs job on the worker; its result (or its exception) arrives through
    // the future.
    template <typename R>
    Future<R> run(std::function<R()> job) {
        Completer<R> completer;
        post([completer, job = std::move(job)]() mutable {
            try {
                if constexpr (std::is_void_v<R>) {
                    job();
                    completer.complete();
                } else {
                    completer.complete(job());
                }
            } catch (...) {
                completer.completeError(std::current_exception());
            }
        });
        return completer.future();
    }

private:
    void loop();

    std::mutex _mutex;             // guards _jobs and _stopping
    std::condition_variable _wake; // signalled on post and on stop
    std::deque<std::function<void()>> _jobs;
    bool _stopping = false;
    std::thread _thread; // declared last: starts after the fields above exist
};

} // namespace zib
