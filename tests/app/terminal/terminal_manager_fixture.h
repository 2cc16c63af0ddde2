#pragma once

#include "app/core/log_service.h"
#include "app/terminal/terminal_session_manager.h"
#include "tests/support/async_test.h"
#include "tests/support/shell_scripts.h"

#include <gtest/gtest.h>
#include <vector>

namespace zibtest {

// A test on the process's terminal session manager: each test starts with a
// fresh manager and an open log; what the test listened to is let go (the
// listeners refer to the test's locals) before the manager is reset.
class TerminalManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        zib::TerminalSessionManager::resetForTesting();
        runAsync(zib::LogService::shared().initialize());
    }
    void TearDown() override {
        for (const auto& remove : removers) {
            remove();
        }
        for (auto& subscription : subscriptions) {
            subscription.cancel();
        }
        zib::TerminalSessionManager::resetForTesting();
    }

    zib::TerminalSessionManager& manager() { return zib::TerminalSessionManager::shared(); }
    // An executable shell script with this body.
    QString script(const QByteArray& body) { return scripts.write(body); }

    ShellScripts scripts;
    std::vector<zib::TerminalSessionManager::Remover> removers;
    std::vector<zib::TerminalSession::Output::Subscription> subscriptions;
};

} // namespace zibtest
