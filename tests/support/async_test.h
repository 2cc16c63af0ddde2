#pragma once

#include "async/future.h"
#include "tests/support/wait_until.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>
#include <chrono>
#include <stdexcept>

namespace zibtest {

using namespace std::chrono_literals;

// Raised when a task does not finish before its watchdog: the test fails
// instead of hanging.
class TaskTimedOut : public std::runtime_error {
public:
    TaskTimedOut()
        : std::runtime_error("the task did not finish before the watchdog fired") {}
};

// Runs the event loop until future completes or the watchdog fires.
template <typename T>
T await(zib::Future<T> future, std::chrono::milliseconds watchdog = 20s) {
    if (!future.isCompleted()) {
        QEventLoop loop;
        QPointer<QEventLoop> guard(&loop);
        future.onComplete([guard] {
            if (guard) {
                guard->quit();
            }
        });
        QTimer::singleShot(watchdog, &loop, &QEventLoop::quit);
        loop.exec();
        if (!future.isCompleted()) {
            throw TaskTimedOut();
        }
    }
    return future.result();
}

// Runs task on the event loop to its end and returns its result (or rethrows
// its error).
template <typename T>
T runAsync(QCoro::Task<T> task, std::chrono::milliseconds watchdog = 20s) {
    return await(zib::spawn(std::move(task)), watchdog);
}

// Runs the event loop for every event already posted, and those they post,
// until none is left.
inline void drainEvents() {
    for (int i = 0; i < 100; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
}

} // namespace zibtest
