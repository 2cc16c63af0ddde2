#pragma once

#include "tests/support/host_process.h"

#include <gtest/gtest.h>

namespace zibtest {

// A test suite whose tests each run the real headless host on one relay and
// Phones phone state folders paired with it once for the whole suite.
template <int Phones>
class PairedHostTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { paired = new PairedHost(Phones); }
    static void TearDownTestSuite() {
        delete paired;
        paired = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(paired->failure.isEmpty()) << paired->failure.toStdString();
        ASSERT_TRUE(host().start()) << host().output().toStdString();
    }
    void TearDown() override { EXPECT_EQ(host().stop(), 0) << host().output().toStdString(); }

    static HostProcess& host() { return paired->host; }

    inline static PairedHost* paired = nullptr;
};

} // namespace zibtest
