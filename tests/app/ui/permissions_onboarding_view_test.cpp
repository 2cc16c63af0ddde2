// The permissions step of the onboarding against a stand-in permissions
// service: the rows follow what the service answers, also when a permission
// is granted elsewhere while the screen is open; "Grant" asks and reads
// again; "Continue" waits for both; an answer after the screen went is
// dropped.

#include "app/ui/permissions_onboarding_view.h"
#include "async/future.h"
#include "tests/support/async_test.h"
#include "tests/support/wait_until.h"

#include <QPushButton>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using zib::PermissionsOnboardingView;
using zib::PermissionsStatus;
namespace permissions = zib::permissions;

// The permissions as the system holds them, and what was asked of it.
struct FakeSystem {
    PermissionsStatus status;
    int checks = 0;
    QStringList requests;
    // While set, checks wait for it.
    std::optional<zib::Completer<void>> gate;

    PermissionsOnboardingView::Environment environment() {
        PermissionsOnboardingView::Environment environment;
        environment.check = [this]() -> QCoro::Task<PermissionsStatus> {
            ++checks;
            if (gate) {
                co_await gate->future();
            }
            // A copy: the task's promise moves from a non-const lvalue it is
            // given, which would empty this member.
            const PermissionsStatus answer = status;
            co_return answer;
        };
        environment.requestScreenRecording = [this]() -> QCoro::Task<void> {
            requests << permissions::kScreenRecording;
            status[permissions::kScreenRecording] = true;
            co_return;
        };
        environment.requestAccessibility = [this]() -> QCoro::Task<void> {
            requests << permissions::kAccessibility;
            status[permissions::kAccessibility] = true;
            co_return;
        };
        environment.pollInterval = 10ms;
        environment.afterRequest = 10ms;
        return environment;
    }
};

TEST(PermissionsOnboardingView, RowsFollowTheSystemAndContinueWaitsForBoth) {
    FakeSystem system;
    system.status[permissions::kScreenRecording] = false; // accessibility missing: not granted
    int completed = 0;
    PermissionsOnboardingView view(system.environment(), [&] { ++completed; });
    ASSERT_TRUE(zibtest::waitUntil([&] { return system.checks >= 1; }));
    zibtest::drainEvents();
    EXPECT_FALSE(view.screenRecording().granted());
    EXPECT_FALSE(view.accessibility().granted());
    EXPECT_TRUE(view.screenRecording().grantButton().isVisibleTo(&view));
    EXPECT_FALSE(view.continueButton().isEnabled());

    // Granted in the system's settings while the screen is open.
    system.status[permissions::kScreenRecording] = true;
    ASSERT_TRUE(zibtest::waitUntil([&] { return view.screenRecording().granted(); }));
    EXPECT_FALSE(view.screenRecording().grantButton().isVisibleTo(&view));
    EXPECT_FALSE(view.continueButton().isEnabled());

    view.accessibility().grantButton().click();
    ASSERT_EQ(system.requests, QStringList{permissions::kAccessibility});
    ASSERT_TRUE(zibtest::waitUntil([&] { return view.accessibility().granted(); }));
    EXPECT_EQ(system.requests, QStringList{permissions::kAccessibility});
    EXPECT_TRUE(view.continueButton().isEnabled());
    view.continueButton().click();
    EXPECT_EQ(completed, 1);

    // A permission taken back disables "Continue" again.
    system.status[permissions::kAccessibility] = false;
    EXPECT_TRUE(zibtest::waitUntil([&] { return !view.continueButton().isEnabled(); }));
}

TEST(PermissionsOnboardingView, AnAnswerAfterTheScreenWentIsDropped) {
    FakeSystem system;
    system.gate.emplace();
    system.status[permissions::kScreenRecording] = true;
    system.status[permissions::kAccessibility] = true;
    auto view = std::make_unique<PermissionsOnboardingView>(system.environment(), [] {});
    ASSERT_TRUE(zibtest::waitUntil([&] { return system.checks >= 1; }));
    view.reset();
    system.gate->complete();
    zibtest::drainEvents(); // the waiting check ends without touching the screen
}

} // namespace
