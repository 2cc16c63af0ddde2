/*
 * Runs a session manager through start-up, a network change and shutdown against a relay process,
 * with a key store and a connectivity source that the test controls. A test builds its manager
 * with make(), waits for initialize(), and then reads the signaling state, the relay's output and
 * the log. The fixture points the process-wide services at the relay and a temporary directory
 * before the manager exists, and ends the manager before it resets them.
 */
#include "app/core/log_service.h"
#include "app/identity/crypto_service.h"
#include "app/identity/device_storage.h"
#include "app/identity/identity_key_exception.h"
#include "app/session/remote_session_manager.h"
#include "tests/app/identity/fake_private_key_store.h"
#include "tests/app/identity/test_storage.h"
#include "tests/app/signaling/fake_connectivity.h"
#include "tests/support/async_test.h"
#include "tests/support/logged_text.h"
#include "tests/support/relay_process.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace zib;
using State = SignalingConnectionState;

namespace {

class RemoteSessionManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The relay has to run first, because the storage set up below is given its base URL.
        ASSERT_TRUE(relay.start()) << relay.output().toStdString();
        zibtest::runAsync(LogService::shared().initialize());
        zibtest::useTestStorage(relay.baseUrl().toString(), dir.path(), keys);
        CryptoService::resetForTesting();
    }
    void TearDown() override {
        // The manager is shut down and destroyed while the services it uses are still in place. A
        // test that has already shut it down gets the same finished shutdown back, so awaiting it
        // again does no harm.
        if (manager) {
            zibtest::await(manager->shutdown());
            manager.reset();
        }
        DeviceStorage::setSharedForTesting();
        CryptoService::resetForTesting();
    }
    RemoteSessionManager& make() {
        manager = std::make_unique<RemoteSessionManager>(monitor);
        return *manager;
    }
    // Answers the newest connectivity check. The wait comes first because back() needs at least
    // one check to have been made.
    void answerConnectivity(std::vector<ConnectionKind> kinds) {
        ASSERT_TRUE(zibtest::waitUntil([&] { return !connectivity->checks.empty(); }));
        connectivity->checks.back().complete(std::move(kinds));
    }

    zibtest::RelayProcess relay;
    QTemporaryDir dir;
    zibtest::FakePrivateKeyStore::Contents keys;
    // Shared with the fake that is moved into monitor, so the test keeps access to its checks and
    // listeners. It has to be declared before monitor, whose initializer uses it.
    std::shared_ptr<zibtest::FakeConnectivity::State> connectivity =
        std::make_shared<zibtest::FakeConnectivity::State>();
    NetworkMonitorService monitor{std::make_unique<zibtest::FakeConnectivity>(connectivity)};
    // Declared after monitor, so it is destroyed before the monitor it was given.
    std::unique_ptr<RemoteSessionManager> manager;
};

TEST_F(RemoteSessionManagerTest, FirstStartMakesAndStoresAKeyThenRegisters) {
    auto& m = make();
    zibtest::runAsync(m.initialize());
    ASSERT_TRUE(keys.primary);
    EXPECT_EQ(CryptoService::shared().getPrivateKeyBytes(), *keys.primary);
    const QString deviceId = DeviceStorage::shared().getOrCreateDeviceId();
    EXPECT_TRUE(
        zibtest::loggedText().contains(("[RemoteSession] Initialized, device: " + deviceId + "\n").toUtf8()));
    ASSERT_TRUE(zibtest::waitUntil([&] { return m.signaling().state() == State::connected; }));
    EXPECT_TRUE(relay.waitForOutput(QStringLiteral("Registered ") + deviceId));
}

TEST_F(RemoteSessionManagerTest, DamagedKeyStopsStartUpWithoutConnecting) {
    // A key that cannot be read is not the same as no key: the test above starts with none and
    // gets a new one, while here initialize() has to throw.
    keys.failRead = true;
    auto& m = make();
    EXPECT_THROW(zibtest::runAsync(m.initialize()), IdentityKeyException);
    zibtest::drainEvents();
    EXPECT_EQ(m.signaling().state(), State::disconnected);
    EXPECT_TRUE(connectivity->checks.empty()); // monitoring was not started either
}

TEST_F(RemoteSessionManagerTest, InitializeAfterShutdownDoesNothing) {
    auto& m = make();
    auto first = m.shutdown();
    EXPECT_TRUE(first == m.shutdown()); // one shutdown, returned again
    zibtest::await(first);
    zibtest::runAsync(m.initialize());
    EXPECT_FALSE(keys.primary);
    EXPECT_EQ(m.signaling().state(), State::disconnected);
    m.reconnect();
    zibtest::drainEvents();
    EXPECT_EQ(m.signaling().state(), State::disconnected);
}

TEST_F(RemoteSessionManagerTest, RouteChangeRebuildsTheSignalingConnectionAtOnce) {
    auto& m = make();
    zibtest::runAsync(m.initialize());
    answerConnectivity({ConnectionKind::wifi});
    ASSERT_TRUE(zibtest::waitUntil([&] { return m.signaling().state() == State::connected; }));
    // The relay's output keeps growing, so a new registration shows as a higher count, for example
    // from 1 to 2, and not as the mere presence of the line.
    const auto connectionsBefore = relay.output().count(QStringLiteral("Registered "));

    std::vector<State> states;
    auto remove = m.addListener([&] { states.push_back(m.signaling().state()); });
    for (const auto& listener : connectivity->listeners) {
        listener({ConnectionKind::ethernet});
    }
    ASSERT_TRUE(zibtest::waitUntil(
        [&] { return relay.output().count(QStringLiteral("Registered ")) > connectionsBefore; }));
    EXPECT_EQ(m.signaling().state(), State::connected);
    // The expected run is disconnected, connecting, connected; more notifications than these three
    // are accepted.
    ASSERT_GE(states.size(), 3u);
    EXPECT_EQ(states[0], State::disconnected); // without backoff: straight from disconnected to connecting
    EXPECT_EQ(states[1], State::connecting);
    EXPECT_FALSE(m.signaling().pendingReconnectDelay());
    const QByteArray logged = zibtest::loggedText();
    EXPECT_TRUE(logged.contains(
        "[RemoteSession] Network unavailable, disconnecting signaling to avoid stale connection"));
    EXPECT_TRUE(logged.contains("[RemoteSession] Network became available, triggering reconnect"));
    // The listener writes to a local vector, so it is taken off before that vector goes out of
    // scope.
    remove();

    zibtest::await(m.shutdown());
    // A network report arriving after shutdown must not bring signaling back to life.
    for (const auto& listener : connectivity->listeners) {
        listener({ConnectionKind::none});
    }
    zibtest::drainEvents();
    EXPECT_EQ(m.signaling().state(), State::disconnected);
}

} // namespace
