// The netlink facility and the network monitor against the real kernel, in a
// network namespace made for this test (tests/.../in_network_namespace): the
// test creates, addresses and removes interfaces there with ip(8), so nothing
// outside the namespace is touched and no packet leaves it.

#include "app/signaling/network_monitor_service.h"
#include "app/signaling/platform/netlink_connectivity.h"
#include "tests/app/core/log_tail.h"
#include "tests/support/async_test.h"
#include "tests/support/wait_until.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

using namespace zib;
using zibtest::waitUntil;

namespace {

using Kinds = std::vector<ConnectionKind>;
constexpr auto vpn = ConnectionKind::vpn;
constexpr auto other = ConnectionKind::other;
constexpr auto none = ConnectionKind::none;

class NetlinkNamespaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Only ever change interfaces in a namespace that holds nothing but
        // its own loopback.
        const auto interfaces =
            QDir(QStringLiteral("/sys/class/net")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        if (qgetenv("ZIB_PRIVATE_NETNS") != "1" || interfaces != QStringList{QStringLiteral("lo")}) {
            GTEST_SKIP() << "not inside a private network namespace; run through in_network_namespace";
        }
        ip({"link", "set", "lo", "up"});
    }

    void TearDown() override {
        closeTunnel();
        QProcess::execute(QStringLiteral("ip"), {"link", "del", "zt0"}); // may already be gone
    }

    static void ip(const QStringList& arguments) {
        QProcess process;
        process.start(QStringLiteral("ip"), arguments);
        ASSERT_TRUE(process.waitForFinished(10000));
        ASSERT_EQ(process.exitCode(), 0) << "ip " << arguments.join(' ').toStdString() << ": "
                                         << process.readAllStandardError().toStdString();
    }

    // A veth pair, both ends up; zt0 gets a global address.
    static void addAddressedVeth() {
        ip({"link", "add", "zt0", "type", "veth", "peer", "name", "zt1"});
        ip({"link", "set", "zt1", "up"});
        ip({"link", "set", "zt0", "up"});
        ip({"address", "add", "10.77.0.1/24", "dev", "zt0"});
    }

    // A tun device, held open by this process so that it has a carrier, up
    // and with a global address.
    void openAddressedTunnel() {
        _tunnel = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        ASSERT_GE(_tunnel, 0) << "cannot open /dev/net/tun";
        ifreq request{};
        request.ifr_flags = IFF_TUN | IFF_NO_PI;
        std::strncpy(request.ifr_name, "ztun0", IFNAMSIZ - 1);
        ASSERT_EQ(::ioctl(_tunnel, TUNSETIFF, &request), 0) << "cannot create a tun device";
        ip({"link", "set", "ztun0", "up"});
        ip({"address", "add", "10.78.0.1/24", "dev", "ztun0"});
    }

    // Closing the last descriptor removes the (non-persistent) tun device.
    void closeTunnel() {
        if (_tunnel >= 0) {
            ::close(_tunnel);
            _tunnel = -1;
        }
    }

private:
    int _tunnel = -1;
};

TEST_F(NetlinkNamespaceTest, FacilityFollowsInterfacesAndReportsOnlyChangedKinds) {
    NetlinkConnectivity connectivity;
    EXPECT_EQ(zibtest::runAsync(connectivity.checkConnectivity()), Kinds{none}) << "loopback never counts";

    std::vector<Kinds> events;
    auto subscription = connectivity.subscribe([&](const Kinds& kinds) { events.push_back(kinds); },
                                               [](std::exception_ptr) { ADD_FAILURE() << "stream failed"; });
    const auto waitForEvents = [&](size_t count) {
        ASSERT_TRUE(waitUntil([&] { return events.size() >= count; })) << "no event " << count;
    };
    // Changes are reported against the table as it was read for the
    // subscription; a check answers once that has happened.
    EXPECT_EQ(zibtest::runAsync(connectivity.checkConnectivity()), Kinds{none});

    addAddressedVeth();
    waitForEvents(1);
    EXPECT_EQ(zibtest::runAsync(connectivity.checkConnectivity()), Kinds{other});

    openAddressedTunnel();
    waitForEvents(2);
    ip({"link", "set", "zt0", "down"});
    waitForEvents(3);
    closeTunnel();
    waitForEvents(4);
    zibtest::runAsync(subscription->cancel());

    EXPECT_EQ(events, (std::vector<Kinds>{{other}, {vpn, other}, {vpn}, {none}}));
}

TEST_F(NetlinkNamespaceTest, AfterTheKernelDroppedEventsTheTableIsReadAgain) {
    NetlinkConnectivity connectivity;
    std::vector<Kinds> events;
    auto subscription = connectivity.subscribe([&](const Kinds& kinds) { events.push_back(kinds); },
                                               [](std::exception_ptr) { ADD_FAILURE() << "stream failed"; });
    EXPECT_EQ(zibtest::runAsync(connectivity.checkConnectivity()), Kinds{none});

    // Far more events than the socket's buffer holds, while the event loop
    // does not run: the kernel drops some and says so.
    constexpr int kAddresses = 4000;
    QTemporaryDir dir;
    QFile batch(dir.filePath(QStringLiteral("batch")));
    ASSERT_TRUE(batch.open(QIODevice::WriteOnly));
    batch.write("link add zt0 type veth peer name zt1\nlink set zt1 up\nlink set zt0 up\n");
    for (int i = 0; i < kAddresses; ++i) {
        batch.write(
            QStringLiteral("address add 10.%1.%2.1/24 dev zt0\n").arg(100 + i / 250).arg(i % 250).toUtf8());
    }
    batch.close();
    ip({"-batch", batch.fileName()});

    ASSERT_TRUE(waitUntil([&] { return !events.empty(); }));
    EXPECT_EQ(events, std::vector<Kinds>{{other}});
    EXPECT_EQ(zibtest::runAsync(connectivity.checkConnectivity()), Kinds{other});
}

TEST_F(NetlinkNamespaceTest, MonitorReportsAvailabilityAndRouteChanges) {
    zibtest::LogTail log;
    auto& monitor = NetworkMonitorService::shared();
    std::vector<std::string> calls;
    monitor.onNetworkAvailable = [&] { calls.push_back("available"); };
    monitor.onNetworkUnavailable = [&] { calls.push_back("unavailable"); };
    const auto waitForCalls = [&](size_t count) {
        ASSERT_TRUE(waitUntil([&] { return calls.size() >= count; })) << "no call " << count;
    };

    monitor.startMonitoring();
    ASSERT_TRUE(
        log.waitFor(QStringLiteral("NetworkMonitor"), QStringLiteral("Initial network state: disconnected")));
    addAddressedVeth();
    waitForCalls(1);
    openAddressedTunnel(); // other → other and vpn
    waitForCalls(3);
    ip({"address", "del", "10.77.0.1/24", "dev", "zt0"}); // → vpn alone
    waitForCalls(5);
    closeTunnel();
    waitForCalls(6);
    zibtest::runAsync(monitor.stopMonitoring());
    monitor.onNetworkAvailable = nullptr;
    monitor.onNetworkUnavailable = nullptr;

    EXPECT_EQ(calls, (std::vector<std::string>{"available", "unavailable", "available", "unavailable",
                                               "available", "unavailable"}));
    EXPECT_EQ(log.messages(QStringLiteral("NetworkMonitor")),
              (QStringList{
                  "Started monitoring", "Initial network state: disconnected",
                  "Network changed: [other] (connected: true)", "Network became available",
                  "Network changed: [vpn, other] (connected: true)",
                  "Network route changed, triggering reconnect", "Network changed: [vpn] (connected: true)",
                  "Network route changed, triggering reconnect", "Network changed: [none] (connected: false)",
                  "Network became unavailable", "Stopped monitoring"}));
}

} // namespace
