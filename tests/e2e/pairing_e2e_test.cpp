// The whole pairing road on loopback: the real relay, a headless host, and
// zib-phone pairing with the code the host prints, then a verified ping.

#include "tests/support/relay_process.h"
#include "tests/support/wait_until.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

class PairingEndToEnd : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(relay.start()) << relay.output().toStdString(); }

    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("ZIB_HEADLESS"), QStringLiteral("1"));
        env.insert(QStringLiteral("ZIB_HOST_NAME"), QStringLiteral("Test Host"));
        env.insert(QStringLiteral("ZIB_SERVER_URL"), relay.baseUrl().toString());
        return env;
    }

    // Starts the host and returns the pairing code it prints.
    QString startHost(QProcess& host, const QStringList& arguments = {}) {
        host.setProcessEnvironment(environment());
        host.setProcessChannelMode(QProcess::MergedChannels);
        QObject::connect(&host, &QProcess::readyRead,
                         [this, &host] { hostOutput += QString::fromUtf8(host.readAll()); });
        host.start(QStringLiteral(ZIB_HOST_BINARY), arguments);
        static const QRegularExpression banner(QStringLiteral("PAIRING CODE:  ([A-Z]{3})-([A-Z]{3})"));
        QRegularExpressionMatch match;
        EXPECT_TRUE(zibtest::waitUntil([&] {
            match = banner.match(hostOutput);
            return match.hasMatch();
        })) << hostOutput.toStdString();
        return match.captured(1) + match.captured(2);
    }

    // Runs zib-phone with arguments; returns its exit status and output.
    std::pair<int, QString> phone(const QStringList& arguments) const {
        QProcess process;
        process.setProcessEnvironment(environment());
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral(ZIB_PHONE_BINARY),
                      QStringList{QStringLiteral("--state"), home.filePath(QStringLiteral("phone")),
                                  QStringLiteral("--server"), relay.baseUrl().toString()} +
                          arguments);
        QString output;
        (void)zibtest::waitUntil([&] {
            output += QString::fromUtf8(process.readAll());
            return process.state() == QProcess::NotRunning;
        });
        output += QString::fromUtf8(process.readAll());
        return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, output};
    }

    nlohmann::json pairedClients() const {
        QFile file(home.filePath(QStringLiteral("config/ZIB Host/preferences.json")));
        if (!file.open(QIODevice::ReadOnly)) {
            return nullptr;
        }
        return nlohmann::json::parse(file.readAll().toStdString()).value("paired_clients", nlohmann::json());
    }

    static void stop(QProcess& host) {
        host.terminate();
        EXPECT_TRUE(host.waitForFinished(20000));
        EXPECT_EQ(host.exitCode(), 0);
    }

    QTemporaryDir home;
    zibtest::RelayProcess relay;
    QString hostOutput;
};

TEST_F(PairingEndToEnd, PhonePairsWithTheCodeThenPingsAndPairingAgainReplacesItsRecord) {
    QProcess host;
    const QString code = startHost(host);
    ASSERT_EQ(code.size(), 6);

    const auto [paired, pairOutput] =
        phone({QStringLiteral("--name"), QStringLiteral("Test Phone"), QStringLiteral("pair"),
               code.left(3) + QLatin1Char('-') + code.mid(3)});
    EXPECT_EQ(paired, 0) << pairOutput.toStdString();
    EXPECT_TRUE(pairOutput.contains(QStringLiteral("Paired with Test Host ("))) << pairOutput.toStdString();
    EXPECT_TRUE(zibtest::waitUntil([&] {
        return hostOutput.contains(QStringLiteral("[Pairing] Pairing successful with Test Phone"));
    })) << hostOutput.toStdString();
    ASSERT_EQ(pairedClients().size(), 1u);
    EXPECT_EQ(pairedClients()[0].get<std::string>().find("\"deviceName\":\"Test Phone\"") !=
                  std::string::npos,
              true);

    const auto [pinged, pingOutput] = phone({QStringLiteral("ping")});
    EXPECT_EQ(pinged, 0) << pingOutput.toStdString() << hostOutput.toStdString();
    EXPECT_TRUE(pingOutput.contains(QStringLiteral("pong from Test Host (verified)")))
        << pingOutput.toStdString();
    EXPECT_TRUE(hostOutput.contains(QStringLiteral("[RemoteSession] Ping from: ")))
        << hostOutput.toStdString();
    stop(host);

    // A paired host does not pair on its own; --pair asks for another round.
    hostOutput.clear();
    QProcess again;
    const QString second = startHost(again, {QStringLiteral("--pair")});
    const auto [repaired, repairOutput] = phone({QStringLiteral("pair"), second});
    EXPECT_EQ(repaired, 0) << repairOutput.toStdString();
    EXPECT_TRUE(
        zibtest::waitUntil([&] { return hostOutput.contains(QStringLiteral("Pairing successful with ")); }));
    EXPECT_EQ(pairedClients().size(), 1u);
    stop(again);
}

} // namespace
