// zib-phone connect against the real headless host at the real relay: the
// phone pairs with the host's code, asks for a connection, opens the host's
// three channels, decodes its video and says "disconnect" at the end.

#include "tests/support/host_process.h"
#include "tools/phone/phone_state.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// Runs the phone program as a user would, with command-line arguments, and judges it by its exit
// status, its output and what the host logs. Each test gets a fresh relay, a fresh host and a
// temporary folder in which one phone is already paired. The failure cases then take one thing
// away, such as the host, its display or the pairing, and check that the message names it.
class PhoneConnectTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The relay comes first because the host is set up to use it, and pairing is done before
        // the host's own start. A fatal failure here keeps the test body from running.
        ASSERT_TRUE(relay.start()) << relay.output().toStdString();
        const QString failure = zibtest::pairPhones(host, {phoneFolder()});
        ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();
        ASSERT_TRUE(host.start()) << host.output().toStdString();
    }

    QString phoneFolder() const { return home.filePath(QStringLiteral("phone")); }

    QTemporaryDir home;
    zibtest::RelayProcess relay;
    // Must stay below home and relay: members are built in declaration order and destroyed in
    // reverse, and this initializer uses both.
    zibtest::HostProcess host{relay, home.path()};
};

TEST_F(PhoneConnectTest, OpensTheHostsChannelsAndDecodesVideo) {
    const auto run =
        zibtest::runPhone(host, phoneFolder(),
                          {QStringLiteral("--timeout"), QStringLiteral("60"), QStringLiteral("connect"),
                           QStringLiteral("--frames"), QStringLiteral("10")});
    EXPECT_EQ(run.status, 0) << run.output.toStdString() << host.output().toStdString();
    for (const char* line : {"connect_ack from ", "channel open: input", "channel open: data",
                             "channel open: terminal", "track: video", "connected: 3 channels open"}) {
        EXPECT_TRUE(run.output.contains(QLatin1String(line))) << line << "\n" << run.output.toStdString();
    }
    // Reads the id from the folder the phone just used, so the host's log line is matched to this
    // very phone.
    const QString phoneId = zibphone::PhoneState(phoneFolder()).identity({}).deviceId;
    // Waits rather than looking once, since the host is a separate process and may log the
    // disconnect after the phone has exited.
    EXPECT_TRUE(host.waitForOutput(QStringLiteral("[RemoteSession] Disconnect from: ") + phoneId))
        << host.output().toStdString();
}

TEST_F(PhoneConnectTest, WithoutTheHostItGivesUpNamingWhatIsMissing) {
    // The relay keeps running, so only the host is missing. The short timeout below keeps the wait
    // for it brief.
    ASSERT_EQ(host.stop(), 0);
    const auto run =
        zibtest::runPhone(host, phoneFolder(),
                          {QStringLiteral("--timeout"), QStringLiteral("2"), QStringLiteral("connect"),
                           QStringLiteral("--frames"), QStringLiteral("1")});
    EXPECT_EQ(run.status, 1) << run.output.toStdString();
    // The channels and the one frame asked for with --frames 1 are all still listed, as none of
    // them arrived.
    EXPECT_TRUE(run.output.contains(QStringLiteral(
        "timed out waiting for channel \"data\" channel \"input\" channel \"terminal\" 1 video frame(s)")))
        << run.output.toStdString();
}

TEST_F(PhoneConnectTest, DesktopCommandsSayWhyTheyCannotReachADesktop) {
    const QString screen = home.filePath(QStringLiteral("screen.png"));
    const auto headless = zibtest::runPhone(
        host, phoneFolder(), {QStringLiteral("--timeout"), QStringLiteral("60"), QStringLiteral("screenshot"), screen});
    EXPECT_EQ(headless.status, 1) << headless.output.toStdString();
    EXPECT_TRUE(headless.output.contains(QStringLiteral("the host runs without a display: terminals only")))
        << headless.output.toStdString();
    // A failed screenshot must not leave a file that could be taken for a picture.
    EXPECT_FALSE(QFile::exists(screen));

    // The host is still running here, so the refusal comes from the new folder, which holds no
    // pairing.
    const auto unpaired = zibtest::runPhone(host, home.filePath(QStringLiteral("stranger")), {QStringLiteral("windows")});
    EXPECT_EQ(unpaired.status, 1) << unpaired.output.toStdString();
    EXPECT_TRUE(unpaired.output.contains(QStringLiteral("not paired: run zib-phone pair CODE first")))
        << unpaired.output.toStdString();

    // Stopped only now, because the headless case above needs an answer from the host.
    ASSERT_EQ(host.stop(), 0);
    const auto away = zibtest::runPhone(host, phoneFolder(),
                                        {QStringLiteral("--timeout"), QStringLiteral("2"), QStringLiteral("click"),
                                         QStringLiteral("0.5"), QStringLiteral("0.5")});
    EXPECT_EQ(away.status, 1) << away.output.toStdString();
    EXPECT_TRUE(away.output.contains(QStringLiteral("the host did not answer: is it running and online?")))
        << away.output.toStdString();
}

} // namespace
