/*
 * Checks that a worker runs posted jobs in order on a thread other than the main one, and that run
 * hands a job's result or exception back through an awaitable.
 */
#include "async/serial_worker.h"
#include "tests/support/async_test.h"

#include <QThread>
#include <gtest/gtest.h>
#include <stdexcept>
#include <vector>

using namespace zib;

namespace {

TEST(SerialWorker, RunsJobsInPostOrderOffTheMainThread) {
    std::vector<int> order;
    std::vector<bool> onMain;
    {
        // The block ends the worker before the vectors are read, so its unlocked writes cannot
        // race with the checks.
        SerialWorker worker;
        for (int i = 0; i < 200; ++i) {
            worker.post([&, i] {
                order.push_back(i);
                onMain.push_back(QThread::currentThread() == QCoreApplication::instance()->thread());
            });
        }
    } // the destructor runs what is queued, then joins
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(order[i], i);
        EXPECT_FALSE(onMain[i]);
    }
}

TEST(SerialWorker, RunDeliversResultsAndErrors) {
    SerialWorker worker;
    EXPECT_EQ(zibtest::await(worker.run<int>([] { return 42; })), 42);
    EXPECT_THROW(zibtest::await(worker.run<void>([] { throw std::runtime_error("x"); })), std::runtime_error);
}

} // namespace
