// A host's first run on a server as it comes: no display, no session bus,
// and nobody set ZIB_HEADLESS. It keeps its identity in a key file, pairs,
// serves a shell, keeps the same identity on its next start, and refuses to
// make up a new one when that file is gone.

#include "tests/support/host_process.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

class ServerFirstRun : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(relay.start()) << relay.output().toStdString();
        host.runAsServer();
    }

    zibtest::PhoneRun phone(const QStringList& arguments, const QByteArray& input = {},
                            int timeoutSeconds = 60) const {
        return zibtest::runPhone(
            host, home.filePath(QStringLiteral("phone")),
            QStringList{QStringLiteral("--timeout"), QString::number(timeoutSeconds)} + arguments,
            std::chrono::seconds(2 * timeoutSeconds), input);
    }
    QString keyFile() const {
        return home.filePath(QStringLiteral("data/ZIB Host/identity/host_ed25519_private_key_v1"));
    }
    std::string hostOutput() const { return host.output().toStdString(); }

    QTemporaryDir home;
    zibtest::RelayProcess relay;
    zibtest::HostProcess host{relay, home.path()};
};

TEST_F(ServerFirstRun, PairsServesAShellKeepsItsIdentityAndRefusesAMissingKey) {
    ASSERT_TRUE(host.start()) << hostOutput();
    EXPECT_TRUE(host.output().contains(QStringLiteral("[Main] Identity key store: key file ") + keyFile() +
                                       QStringLiteral(" (no display and no Secret Service)")))
        << hostOutput();
    const QString code = host.waitForPairingCode();
    ASSERT_EQ(code.size(), 6) << hostOutput();
    const auto paired = phone({QStringLiteral("pair"), code});
    ASSERT_EQ(paired.status, 0) << paired.output.toStdString() << hostOutput();
    const auto identity = host.output().section(QStringLiteral("Initialized, device: "), 1).section('\n', 0, 0);
    ASSERT_FALSE(identity.isEmpty()) << hostOutput();
    EXPECT_TRUE(QFile::exists(keyFile()));

    const auto shell = phone({QStringLiteral("shell"), QStringLiteral("--new"), QStringLiteral("/bin/sh")},
                             "echo hi-$((6*7))\nexit\n");
    EXPECT_EQ(shell.status, 0) << shell.output.toStdString() << hostOutput();
    EXPECT_TRUE(shell.output.contains(QStringLiteral("hi-42"))) << shell.output.toStdString();
    EXPECT_EQ(host.stop(), 0);

    // The next start finds the same identity: the phone is still paired.
    ASSERT_TRUE(host.start()) << hostOutput();
    EXPECT_TRUE(host.output().contains(QStringLiteral("Initialized, device: ") + identity)) << hostOutput();
    EXPECT_FALSE(host.output().contains(QStringLiteral("PAIRING CODE"))) << hostOutput();
    const auto ping = phone({QStringLiteral("ping")});
    EXPECT_EQ(ping.status, 0) << ping.output.toStdString() << hostOutput();
    EXPECT_EQ(host.stop(), 0);

    // Without its key file the host reports the missing key and stays offline.
    ASSERT_TRUE(QFile::remove(keyFile()));
    host.launch();
    EXPECT_TRUE(host.waitForOutput(QStringLiteral("Host identity problem: Saved key is missing.")))
        << hostOutput();
    EXPECT_FALSE(QFile::exists(keyFile()));
    const auto refused = phone({QStringLiteral("ping")}, {}, 5);
    EXPECT_NE(refused.status, 0) << refused.output.toStdString();
    EXPECT_FALSE(host.output().contains(QStringLiteral("[Signaling] Connected successfully"))) << hostOutput();
}

} // namespace
