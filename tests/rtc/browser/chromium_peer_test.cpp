// The DevTools driver of the browser interoperability test, against the real
// headless browser: evaluation, promises, page errors and bindings.

#include "tests/support/async_test.h"
#include "tests/support/chromium_peer.h"
#include "tests/support/wait_until.h"

#include <QFileInfo>
#include <gtest/gtest.h>
#include <signal.h>

namespace {

using nlohmann::json;
using zibtest::await;
using zibtest::ChromiumError;
using zibtest::ChromiumPeer;

// GoogleTest makes a fresh fixture object for each test, so page state and binding handlers do not
// carry over from one test to the next.
class ChromiumPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        try {
            browser.start();
        } catch (const ChromiumError& error) {
            // FAIL is a fatal failure, so GoogleTest skips the test body and no test runs against
            // a browser that did not start.
            FAIL() << error.what();
        }
    }

    ChromiumPeer browser;
};

TEST_F(ChromiumPeerTest, EvaluatesExpressionsAndAwaitsPromises) {
    struct Case {
        std::string expression;
        json expected;
    };
    // JSON has no undefined, so a page result of undefined is expected as null, the same value
    // that c: null gives inside the object.
    const std::vector<Case> cases = {
        {"1+1", 2},
        {"new Promise(resolve => setTimeout(() => resolve('later'), 10))", "later"},
        {"({a: [1, 'b'], c: null})", {{"a", {1, "b"}}, {"c", nullptr}}},
        {"undefined", nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(await(browser.evaluate(c.expression)), c.expected) << c.expression;
    }
}

TEST_F(ChromiumPeerTest, PageErrorsFailTheEvaluation) {
    // A synchronous throw and a rejected promise have to end the same way: a ChromiumError whose
    // text carries the page's message.
    for (const std::string expression : {"throw new Error('boom')", "Promise.reject(new Error('boom'))"}) {
        try {
            await(browser.evaluate(expression));
            ADD_FAILURE() << expression << " did not fail";
        } catch (const ChromiumError& error) {
            EXPECT_NE(std::string(error.what()).find("boom"), std::string::npos) << error.what();
        }
    }
}

TEST_F(ChromiumPeerTest, BindingCallsReachTheTestInOrder) {
    std::vector<std::pair<std::string, std::string>> calls;
    browser.setBindingHandler(
        [&](const std::string& name, const std::string& payload) { calls.emplace_back(name, payload); });
    await(browser.addBinding("report"));
    await(browser.evaluate("report('one'); report('two'); console.log('logged', 3)"));
    // The handler is polled for both calls rather than taken to have run by the time the
    // evaluation resolves. The assertion also guards the indexing of calls below.
    ASSERT_TRUE(zibtest::waitUntil([&] { return calls.size() == 2; }));
    EXPECT_EQ(calls[0], std::make_pair(std::string("report"), std::string("one")));
    EXPECT_EQ(calls[1], std::make_pair(std::string("report"), std::string("two")));
    EXPECT_NE(browser.diagnostics().find("console.log: logged 3"), std::string::npos)
        << browser.diagnostics();
}

TEST(ChromiumPeerLifetime, StopEndsEveryBrowserProcessAndRemovesTheProfile) {
    ChromiumPeer browser;
    browser.start();
    ASSERT_EQ(await(browser.evaluate("1")), 1);
    // The path and the process id are copied while the browser runs, because the checks after
    // stop() still need them.
    const QString profile = browser.profilePath();
    const auto group = static_cast<pid_t>(browser.processId());
    ASSERT_TRUE(QFileInfo(profile).isDir());

    browser.stop();

    EXPECT_FALSE(QFileInfo::exists(profile));
    // A negative pid addresses the whole process group, and signal 0 delivers nothing but reports
    // whether a target exists. The call keeps succeeding while a member remains, hence the
    // polling.
    EXPECT_TRUE(zibtest::waitUntil([group] { return ::kill(-group, 0) == -1; }))
        << "a process of the browser's group is still running";
    EXPECT_THROW(await(browser.evaluate("1")), ChromiumError);
}

} // namespace
