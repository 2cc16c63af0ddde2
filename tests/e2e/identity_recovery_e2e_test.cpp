// The identity recovery of the real headless zib-host: a damaged key file
// stops the start with the problem and the commands to run, and
// zib-host --reset-identity refuses to reset without a terminal to ask on.

#include "tests/support/host_process.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

TEST(IdentityRecoveryCommandLine, ADamagedKeyStopsTheStartAndAResetNeedsATerminal) {
    QTemporaryDir home;
    zibtest::RelayProcess relay;
    ASSERT_TRUE(relay.start()) << relay.output().toStdString();
    zibtest::HostProcess host(relay, home.path());
    const auto output = [&] { return host.output().toStdString(); };
    ASSERT_TRUE(host.start()) << output();
    EXPECT_EQ(host.stop(), 0);

    const QString keyFile =
        home.filePath(QStringLiteral("data/ZIB Host/identity/host_ed25519_private_key_v1"));
    {
        QFile key(keyFile);
        ASSERT_TRUE(key.open(QIODevice::WriteOnly | QIODevice::Truncate)); // keeps its private mode
        key.write("AAAA");                                                 // three bytes
    }

    host.launch();
    ASSERT_TRUE(zibtest::waitUntil([&] { return !host.running(); }, zibtest::HostProcess::kStartTimeout))
        << output();
    EXPECT_EQ(host.exitCode(), 1) << output();
    for (const char* line :
         {"Host identity problem: Saved key data is damaged. The private-key store is corrupt: expected at "
          "least 32 bytes, found 3.",
          "To try again once the cause is fixed, run: zib-host",
          "To reset the identity instead, run: zib-host --reset-identity (This Mac will get a new identity. "
          "The "
          "old key is kept as a backup.)"}) {
        EXPECT_TRUE(host.output().contains(QString::fromUtf8(line))) << line << "\n" << output();
    }
    EXPECT_FALSE(host.output().contains(QStringLiteral("[Signaling] Connected successfully"))) << output();

    // Standard input is a pipe here, not a terminal.
    host.launch({QStringLiteral("--reset-identity")});
    ASSERT_TRUE(zibtest::waitUntil([&] { return !host.running(); }, zibtest::HostProcess::kStartTimeout))
        << output();
    EXPECT_EQ(host.exitCode(), 1) << output();
    EXPECT_TRUE(host.output().contains(QStringLiteral(
        "zib-host --reset-identity asks before it resets, and standard input is not a terminal: "
        "nothing was reset.")))
        << output();
    QFile key(keyFile);
    ASSERT_TRUE(key.open(QIODevice::ReadOnly));
    EXPECT_EQ(key.readAll(), QByteArray("AAAA"));
    EXPECT_FALSE(QFile::exists(keyFile + QStringLiteral(".replaced")));
}

} // namespace
