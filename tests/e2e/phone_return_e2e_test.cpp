// Phones that leave and come back, against the real headless host at the
// real relay: a browser phone (headless Chromium answering through the
// signaling of a paired phone) closes its connection, reconnects, says
// "disconnect" and closes at once, or is killed; zib-phone is killed in a
// shell and comes back to the same terminal session. The host must notice
// each at once (or, for a phone that vanished, by its consent checks), clean
// up, and give held terminals back to itself.

#include "rtc/gst/peer_silence_watch.h"
#include "tests/support/browser_phone.h"
#include "tests/support/paired_host_test.h"
#include "tools/phone/terminal_client.h"

#include <QProcess>
#include <QRegularExpression>
#include <gtest/gtest.h>
#include <iostream>

using nlohmann::json;

namespace {

constexpr int kBrowserPhone = 0;
constexpr int kShellPhone = 1;
constexpr int kListingPhone = 2;
constexpr auto kWait = std::chrono::seconds(60);
// A phone that vanished is noticed by consent checks that go unanswered: far
// longer than anything else here.
constexpr auto kVanishedWait = std::chrono::seconds(120);

const QString kCleaningUp = QStringLiteral("[RemoteSession] Cleaning up session for ");
const QString kAllEnded = QStringLiteral("[RemoteSession] All sessions ended after ");
const QString kCaptureStops = QStringLiteral("[ScreenCapture] Stopping screen capture");

class PhoneReturnEndToEnd : public zibtest::PairedHostTest<3> {
protected:
    static std::string hostOutput() { return host().output().toStdString(); }

    std::unique_ptr<zibtest::BrowserPhone> browserPhone() {
        auto phone = std::make_unique<zibtest::BrowserPhone>(paired->phoneFolders.at(kBrowserPhone),
                                                             paired->relay.baseUrl(),
                                                             QStringLiteral(ZIB_BROWSER_ANSWERER_JS));
        const std::string failure = phone->start();
        EXPECT_EQ(failure, "");
        return failure.empty() ? std::move(phone) : nullptr;
    }

    static bool connect(zibtest::BrowserPhone& phone) {
        phone.connect();
        const bool connected = zibtest::waitUntil([&] { return phone.connected() && phone.ackAfter(); }, kWait);
        if (connected) {
            std::cout << "[ connect_ack after " << *phone.ackAfter() << " ms, channels open after "
                      << phone.openAfter().value_or(-1) << " ms ]\n";
        }
        return connected;
    }

    // Waits for the host to have cleaned up the phone's session n times,
    // ended all sessions and stopped the screen capture (the encoder with it)
    // since the counts in before.
    struct Counts {
        qsizetype cleanUps, ends, stops;
    };
    static Counts counts(const QString& deviceId) {
        return {host().count(kCleaningUp + deviceId), host().count(kAllEnded), host().count(kCaptureStops)};
    }
    static bool waitCleanedUp(const QString& deviceId, Counts before, std::chrono::milliseconds timeout) {
        return host().waitForCount(kCleaningUp + deviceId, before.cleanUps + 1, timeout) &&
               host().waitForCount(kAllEnded, before.ends + 1, timeout) &&
               host().waitForCount(kCaptureStops, before.stops + 1, timeout);
    }

    static zibtest::PhoneRun runPhone(int phone, const QStringList& arguments, const QByteArray& input = {}) {
        return zibtest::runPhone(host(), paired->phoneFolders.at(phone),
                                 QStringList{QStringLiteral("--timeout"), QStringLiteral("60")} + arguments,
                                 std::chrono::seconds(120), input);
    }

    // The holder of terminal session sid as zib-phone terminals lists it;
    // empty when it is not listed.
    static QString holderOf(int sid) {
        const zibtest::PhoneRun listed = runPhone(kListingPhone, {QStringLiteral("terminals")});
        EXPECT_EQ(listed.status, 0) << listed.output.toStdString();
        const QRegularExpression line(QStringLiteral("sid %1  \"[^\"]*\"  holder (\\S+)").arg(sid));
        return line.match(listed.output).captured(1);
    }
};

TEST_F(PhoneReturnEndToEnd, ABrowserPhoneReconnectsAfterClosingItsConnectionAndAfterItsBrowserDied) {
    auto phone = browserPhone();
    ASSERT_TRUE(phone);
    ASSERT_TRUE(connect(*phone)) << phone->diagnostics() << hostOutput();

    // The app closes its connection and asks again straight away.
    phone->closeConnection();
    ASSERT_TRUE(connect(*phone)) << phone->diagnostics() << hostOutput();

    // The browser dies without a word; a new one asks for the same phone
    // while the host may still hold the old session.
    phone->kill();
    phone = browserPhone();
    ASSERT_TRUE(phone);
    ASSERT_TRUE(connect(*phone)) << phone->diagnostics() << hostOutput();
}

TEST_F(PhoneReturnEndToEnd, DisconnectThenAnImmediateCloseEndsEverySession) {
    auto phone = browserPhone();
    ASSERT_TRUE(phone);
    ASSERT_TRUE(connect(*phone)) << phone->diagnostics() << hostOutput();

    const Counts before = counts(phone->deviceId());
    phone->disconnect();
    phone->closeConnection();
    EXPECT_TRUE(waitCleanedUp(phone->deviceId(), before, kWait)) << hostOutput();
}

TEST_F(PhoneReturnEndToEnd, AKilledBrowserIsNoticedAndItsTerminalGoesBackToTheHost) {
    auto phone = browserPhone();
    ASSERT_TRUE(phone);
    ASSERT_TRUE(connect(*phone)) << phone->diagnostics() << hostOutput();
    zibphone::TerminalClient client({[](std::string_view) {}, [] {}});
    ASSERT_TRUE(phone->send("data", client.createRequest(1, "/bin/sh", 80, 24).dump()));
    ASSERT_TRUE(zibtest::waitUntil(
        [&] {
            for (const auto& reply : phone->received("data")) {
                (void)client.onReply(reply);
            }
            return client.attached();
        },
        kWait))
        << phone->diagnostics() << hostOutput();
    const int sid = client.sid();
    EXPECT_EQ(holderOf(sid), phone->deviceId());

    // A browser that is there but has nothing to say stays connected past
    // the time in which a silent peer is given up.
    const Counts before = counts(phone->deviceId());
    EXPECT_FALSE(host().waitForCount(kCleaningUp + phone->deviceId(), before.cleanUps + 1,
                                     zib::rtc::gst::PeerSilenceWatch::kLimit + std::chrono::seconds(5)))
        << hostOutput();
    phone->kill();
    EXPECT_TRUE(waitCleanedUp(phone->deviceId(), before, kVanishedWait)) << hostOutput();
    EXPECT_EQ(holderOf(sid), QStringLiteral("host"));
}

TEST_F(PhoneReturnEndToEnd, AKilledZibPhoneIsNoticedAndItsShellCanBeTakenBack) {
    QProcess shell;
    shell.setProcessEnvironment(host().environment());
    shell.setProcessChannelMode(QProcess::MergedChannels);
    shell.start(QStringLiteral(ZIB_PHONE_BINARY),
                {QStringLiteral("--state"), paired->phoneFolders.at(kShellPhone), QStringLiteral("--server"),
                 host().serverUrl().toString(), QStringLiteral("--timeout"), QStringLiteral("60"),
                 QStringLiteral("shell"), QStringLiteral("--new"), QStringLiteral("/bin/sh")});
    shell.write("echo ready-$((40+2))\n");
    QString output;
    ASSERT_TRUE(zibtest::waitUntil(
        [&] {
            output += QString::fromUtf8(shell.readAll());
            return output.contains(QStringLiteral("ready-42"));
        },
        kWait))
        << output.toStdString() << hostOutput();
    const QString deviceId = zibphone::PhoneState(paired->phoneFolders.at(kShellPhone)).identity({}).deviceId;
    const QRegularExpression created(QStringLiteral("sid (\\d+)  \"[^\"]*\"  holder ") + deviceId);
    const zibtest::PhoneRun listed = runPhone(kListingPhone, {QStringLiteral("terminals")});
    const auto match = created.match(listed.output);
    ASSERT_TRUE(match.hasMatch()) << listed.output.toStdString();
    const int sid = match.captured(1).toInt();

    const Counts before = counts(deviceId);
    shell.kill();
    shell.waitForFinished();
    EXPECT_TRUE(waitCleanedUp(deviceId, before, kVanishedWait)) << hostOutput();
    EXPECT_EQ(holderOf(sid), QStringLiteral("host"));

    // Back to the same session, which the phone no longer holds: it takes
    // the session back and types into it.
    const zibtest::PhoneRun back = runPhone(kShellPhone, {QStringLiteral("shell"), QStringLiteral("--sid"),
                                                          QString::number(sid)},
                                            "echo back-$((2+3))\nexit\n");
    EXPECT_EQ(back.status, 0) << back.output.toStdString() << hostOutput();
    EXPECT_TRUE(back.output.contains(QStringLiteral("back-5"))) << back.output.toStdString();
}

} // namespace
