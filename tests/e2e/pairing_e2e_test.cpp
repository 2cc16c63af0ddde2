// The whole pairing road on loopback: the real relay, a headless host, and
// zib-phone pairing with the code the host prints, then a verified ping.

#include "tests/support/host_process.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

// Drives a relay, a headless host and zib-phone processes through pairing, and judges each step by
// exit statuses, printed lines and the host's saved preferences. SetUp starts only the relay; the
// test starts the host itself, since the second start needs an argument the first does not. Phone
// and host keep their files under one temporary home, so a pairing outlives the single phone run
// and the host's restart.
class PairingEndToEnd : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(relay.start()) << relay.output().toStdString(); }

    zibtest::PhoneRun phone(const QStringList& arguments) const {
        return zibtest::runPhone(host, home.filePath(QStringLiteral("phone")), arguments);
    }

    // Reads the file afresh on each call. A file that cannot be opened and one without the key
    // both give null, whose size is 0.
    nlohmann::json pairedClients() const {
        QFile file(home.filePath(QStringLiteral("config/ZIB Host/preferences.json")));
        if (!file.open(QIODevice::ReadOnly)) {
            return nullptr;
        }
        return nlohmann::json::parse(file.readAll().toStdString()).value("paired_clients", nlohmann::json());
    }

    // Declared first because the host is built from its path; members are destroyed in reverse, so
    // the folder outlives both processes.
    QTemporaryDir home;
    zibtest::RelayProcess relay;
    zibtest::HostProcess host{relay, home.path()};
};

TEST_F(PairingEndToEnd, PhonePairsWithTheCodeThenPingsAndPairingAgainReplacesItsRecord) {
    ASSERT_TRUE(host.start()) << host.output().toStdString();
    const QString code = host.waitForPairingCode();
    ASSERT_EQ(code.size(), 6) << host.output().toStdString();

    // Splits the code in halves, 123456 becoming 123-456; the second pairing passes it unbroken.
    const auto paired = phone({QStringLiteral("--name"), QStringLiteral("Test Phone"), QStringLiteral("pair"),
                               code.left(3) + QLatin1Char('-') + code.mid(3)});
    EXPECT_EQ(paired.status, 0) << paired.output.toStdString();
    EXPECT_TRUE(paired.output.contains(QStringLiteral("Paired with Test Host (")))
        << paired.output.toStdString();
    EXPECT_TRUE(host.waitForOutput(QStringLiteral("[Pairing] Pairing successful with Test Phone")))
        << host.output().toStdString();
    // Must stop the test on failure, since the next check reads element 0. Each record is a string
    // of JSON text, hence the search for a fragment.
    ASSERT_EQ(pairedClients().size(), 1u);
    EXPECT_EQ(pairedClients()[0].get<std::string>().find("\"deviceName\":\"Test Phone\"") !=
                  std::string::npos,
              true);

    const auto pinged = phone({QStringLiteral("ping")});
    EXPECT_EQ(pinged.status, 0) << pinged.output.toStdString() << host.output().toStdString();
    EXPECT_TRUE(pinged.output.contains(QStringLiteral("pong from Test Host (verified)")))
        << pinged.output.toStdString();
    EXPECT_TRUE(host.output().contains(QStringLiteral("[RemoteSession] Ping from: ")))
        << host.output().toStdString();
    EXPECT_EQ(host.stop(), 0);

    // A paired host does not pair on its own; --pair asks for another round.
    ASSERT_TRUE(host.start({QStringLiteral("--pair")})) << host.output().toStdString();
    const auto repaired = phone({QStringLiteral("pair"), host.waitForPairingCode()});
    EXPECT_EQ(repaired.status, 0) << repaired.output.toStdString();
    EXPECT_TRUE(host.waitForOutput(QStringLiteral("Pairing successful with ")));
    // The phone folder is the same as before, so its record must be replaced, not joined by a
    // second.
    EXPECT_EQ(pairedClients().size(), 1u);
    EXPECT_EQ(host.stop(), 0);
}

} // namespace
