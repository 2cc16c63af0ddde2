/*
 * Exercises calls between the app and native ends of one named channel within a single process.
 * invokeMethod on one end reaches the handler set on the other, which answers through a
 * MethodResult, at once or later, with a value, an error or notImplemented. The caller's task then
 * yields the value or throws the matching exception. Handlers run from the event loop, so a test
 * must await the reply or drain events before it looks at their effects.
 */
#include "channels/method_channel.h"
#include "tests/support/async_test.h"

#include <QTimer>
#include <gtest/gtest.h>
#include <stdexcept>

using namespace zib;
using zibtest::runAsync;

namespace {

class MethodChannelTest : public ::testing::Test {
protected:
    // The registry outlives the fixture and every test uses the same channel name, so a handler
    // left behind could answer calls in the next test.
    void TearDown() override { ChannelRegistry::shared().clear(); }

    MethodChannel app{QStringLiteral("app.zibdev.test"), ChannelSide::app};
    MethodChannel native{QStringLiteral("app.zibdev.test"), ChannelSide::native};
};

TEST_F(MethodChannelTest, HandlerMayReplyLaterWithAPlainValue) {
    native.setMethodCallHandler([](const MethodCall& call, const MethodResult& result) {
        ASSERT_EQ(call.method, QStringLiteral("echo"));
        // The timer fires after the handler has returned, so the arguments and the result are
        // copied instead of held by reference.
        const ChannelValue args = call.arguments;
        QTimer::singleShot(20, [result, args] { result.success(args); });
    });
    const ChannelValue args = {
        {"int", 1}, {"real", 2.0}, {"bytes", ChannelValue::binary({1, 2, 3})}, {"list", {true, nullptr}}};
    const ChannelValue reply = runAsync(app.invokeMethod(QStringLiteral("echo"), args));
    EXPECT_EQ(reply, args);
    // The kinds are checked besides equality, so an integer 1 that came back as a real would be
    // noticed.
    EXPECT_TRUE(reply["int"].is_number_integer());
    EXPECT_TRUE(reply["real"].is_number_float());
    EXPECT_TRUE(reply["bytes"].is_binary());
}

TEST_F(MethodChannelTest, ErrorReplyBecomesPlatformException) {
    native.setMethodCallHandler([](const MethodCall&, const MethodResult& result) {
        result.error(QStringLiteral("INVALID_ARGS"), QStringLiteral("mouseMove requires x, y"),
                     {{"x", nullptr}});
    });
    try {
        runAsync(app.invokeMethod(QStringLiteral("mouseMove")));
        FAIL() << "expected PlatformException";
    } catch (const PlatformException& e) {
        EXPECT_EQ(e.code, QStringLiteral("INVALID_ARGS"));
        EXPECT_EQ(e.message, QStringLiteral("mouseMove requires x, y"));
        EXPECT_EQ(e.details, (ChannelValue{{"x", nullptr}}));
    }
}

TEST_F(MethodChannelTest, NoHandlerIsMissingPluginAndNotImplementedIsItsOwnKind) {
    EXPECT_THROW(runAsync(app.invokeMethod(QStringLiteral("anything"))), MissingPluginException);
    // EXPECT_THROW also accepts derived exception types, so a second call rules out
    // MethodNotImplementedException by catching it first.
    try {
        runAsync(app.invokeMethod(QStringLiteral("anything")));
    } catch (const MethodNotImplementedException&) {
        FAIL() << "a missing handler is not a not-implemented answer";
    } catch (const MissingPluginException&) {
    }

    native.setMethodCallHandler(
        [](const MethodCall&, const MethodResult& result) { result.notImplemented(); });
    EXPECT_THROW(runAsync(app.invokeMethod(QStringLiteral("unknown"))), MethodNotImplementedException);
}

TEST_F(MethodChannelTest, HandlerNeverReplyingLeavesTheCallerPendingUntilCancelled) {
    std::optional<MethodResult> kept;
    // Keeping a copy of the result leaves the call open after the handler returns without
    // replying.
    native.setMethodCallHandler([&](const MethodCall&, const MethodResult& result) { kept = result; });
    CancelSource cancel;
    auto pending = spawn(app.invokeMethod(QStringLiteral("getWindows"), nullptr, cancel.token()));
    zibtest::drainEvents();
    ASSERT_TRUE(kept.has_value());
    EXPECT_FALSE(pending.isCompleted());
    cancel.cancel();
    EXPECT_THROW(zibtest::await(pending), OperationCancelled);
    kept->success(true); // the late answer goes nowhere
    zibtest::drainEvents();
}

TEST_F(MethodChannelTest, HandlerRunsOnALaterTurnAndCallsFlowBothWays) {
    bool handled = false;
    app.setMethodCallHandler([&](const MethodCall& call, const MethodResult& result) {
        handled = true;
        result.success(call.method == QStringLiteral("confirmQuit"));
    });
    auto reply = spawn(native.invokeMethod(QStringLiteral("confirmQuit")));
    EXPECT_FALSE(handled);
    EXPECT_EQ(zibtest::await(reply), ChannelValue(true));
    EXPECT_TRUE(handled);
}

TEST_F(MethodChannelTest, ReplyingTwiceIsAnError) {
    native.setMethodCallHandler([](const MethodCall&, const MethodResult& result) {
        result.success(1);
        // The second reply throws inside the handler, at the faulty call, while the caller still
        // receives the 1.
        EXPECT_THROW(result.success(2), std::logic_error);
    });
    EXPECT_EQ(runAsync(app.invokeMethod(QStringLiteral("once"))), ChannelValue(1));
}

TEST_F(MethodChannelTest, RemovingTheHandlerMakesThePluginMissing) {
    native.setMethodCallHandler([](const MethodCall&, const MethodResult& result) { result.success(); });
    // An empty handler unregisters the previous one, so the call fails instead of reaching the old
    // lambda.
    native.setMethodCallHandler({});
    EXPECT_THROW(runAsync(app.invokeMethod(QStringLiteral("x"))), MissingPluginException);
}

} // namespace
