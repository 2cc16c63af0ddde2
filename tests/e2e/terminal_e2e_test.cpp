// Host terminals reached from phones: the real headless host at the real
// relay, over real WebRTC. In-process phones (PhoneConnection, TerminalLink,
// TerminalClient) create, type into, grab, resize and destroy sessions, and
// come back after missing output; one run of zib-phone shell drives a
// session from piped standard input.

#include "tests/support/async_test.h"
#include "tests/support/paired_host_test.h"
#include "tests/support/shell_scripts.h"
#include "tools/phone/terminal_client.h"
#include "tools/phone/terminal_link.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using nlohmann::json;
using zibphone::PhoneConnection;
using zibphone::TerminalClient;
using zibphone::TerminalLink;

namespace {

constexpr int kPairedPhones = 3;
constexpr int kShellPhone = 2; // the zib-phone binary's state; never connected in-process
constexpr auto kWait = std::chrono::seconds(60);
constexpr std::int64_t kReplayCapacity = 512 * 1024;
constexpr int kCols = 80;
constexpr int kRows = 24;

// Printable ASCII from a fixed seed: what a program prints is known byte for
// byte (no newline, which the terminal would turn into CR LF).
std::string deterministicText(std::size_t size, std::uint32_t seed) {
    std::string text(size, ' ');
    for (auto& c : text) {
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>(' ' + (seed >> 24) % 95);
    }
    return text;
}

// A phone connected to the host: its terminal link, every reply and push in
// the order they came, and (once it creates or attaches) a client showing
// output into shown.
struct TestPhone {
    QString deviceId;
    std::unique_ptr<TerminalLink> link;
    std::vector<json> control;
    std::string shown;
    int clears = 0;
    TerminalClient client{{[this](std::string_view bytes) { shown.append(bytes); },
                           [this] {
                               shown.clear();
                               ++clears;
                           }}};

    void wire() {
        link->setOnReply([this](const json& message) {
            control.push_back(message);
            (void)client.onReply(message);
        });
        link->setOnPush([this](const json& message) { control.push_back(message); });
        link->setOnFrame([this](std::string_view frame) { client.onFrame(frame); });
    }

    // The reply to a request; null when none came.
    json request(const std::string& type, const json& data) {
        const std::int64_t reqId = link->request(type, data);
        if (reqId < 0 || !zibtest::waitUntil([&] { return link->reply(reqId) != nullptr; }, kWait)) {
            return nullptr;
        }
        return *link->reply(reqId);
    }
    // Sends the client's request and waits for the client to take its
    // reply; the reply (null when none came).
    json clientRequest(const json& request) {
        const std::int64_t reqId = request["data"]["reqId"];
        EXPECT_TRUE(link->send(request));
        EXPECT_TRUE(zibtest::waitUntil([&] { return !client.pending(); }, kWait)) << request.dump();
        return link->reply(reqId) ? *link->reply(reqId) : json();
    }
    int create(const QString& command) {
        (void)clientRequest(client.createRequest(link->nextReqId(), command.toStdString(), kCols, kRows));
        return client.attached() ? client.sid() : -1;
    }
    bool type(const std::string& text) { return link->sendFrame(client.sid(), text); }
    bool waitShown(const std::string& text) {
        return zibtest::waitUntil([&] { return shown.find(text) != std::string::npos; }, kWait);
    }
    // The messages of a type that carry no reqId, in order.
    std::vector<json> pushes(const std::string& type) const {
        std::vector<json> found;
        for (const auto& message : link->pushes()) {
            if (message.value("type", "") == type) {
                found.push_back(message);
            }
        }
        return found;
    }
};

json sessionWithSid(const json& listMessage, int sid) {
    for (const auto& session : listMessage["data"]["sessions"]) {
        if (session["sid"] == sid) {
            return session;
        }
    }
    return nullptr;
}

class TerminalEndToEnd : public zibtest::PairedHostTest<kPairedPhones> {
protected:
    void TearDown() override {
        disconnectAll();
        PairedHostTest::TearDown();
    }

    static std::string hostOutput() { return host().output().toStdString(); }

    void disconnectAll() {
        for (auto& phone : phones) {
            if (phone->link) {
                disconnect(*phone);
            }
        }
        phones.clear();
    }

    // Connects phone i's link (again, after a disconnect) and waits for its
    // channels.
    void link(TestPhone& phone, int i) {
        zibphone::PhoneState state(paired->phoneFolders.at(i));
        phone.deviceId = state.identity({}).deviceId;
        auto connection = zibtest::runAsync(
            PhoneConnection::open(state, paired->relay.baseUrl().toString(), std::chrono::seconds(10)));
        ASSERT_TRUE(connection) << "phone " << i << " cannot reach the relay";
        phone.link = std::make_unique<TerminalLink>(connection);
        phone.wire();
        connection->connect();
        ASSERT_TRUE(zibtest::waitUntil(
            [&] {
                return connection->allChannelsOpen() &&
                       connection->connectionState() == zib::rtc::PeerConnectionState::Connected;
            },
            kWait))
            << hostOutput();
    }
    TestPhone& connectPhone(int i) {
        phones.push_back(std::make_unique<TestPhone>());
        link(*phones.back(), i);
        return *phones.back();
    }
    static void disconnect(TestPhone& phone) {
        phone.client.detach();
        zibtest::runAsync(phone.link->connection().disconnect());
        phone.link.reset();
    }

    // Asks for the session list until the session's output reached head.
    static bool waitForHead(TestPhone& phone, int sid, std::int64_t head) {
        QElapsedTimer elapsed;
        elapsed.start();
        while (std::chrono::milliseconds(elapsed.elapsed()) < kWait) {
            const json session = sessionWithSid(phone.request("terminal_list", json::object()), sid);
            if (session.is_object() && session["headOffset"] == head) {
                return true;
            }
            (void)zibtest::waitUntil([] { return false; }, std::chrono::milliseconds(100));
        }
        return false;
    }

    zibtest::ShellScripts scripts;
    std::vector<std::unique_ptr<TestPhone>> phones;
};

TEST_F(TerminalEndToEnd, CreateReplyPrecedesTheHolderPushAndTypedInputIsEchoed) {
    TestPhone& a = connectPhone(0);
    const int sid = a.create(QStringLiteral("/bin/sh"));
    ASSERT_GE(sid, 0) << hostOutput();
    ASSERT_TRUE(zibtest::waitUntil([&] { return !a.pushes("terminal_list").empty(); }, kWait))
        << hostOutput();

    // On "data" the reply comes first, then the list naming this phone.
    ASSERT_GE(a.control.size(), 2u);
    EXPECT_EQ(a.control[0]["type"], "terminal_create");
    EXPECT_EQ(a.control[0]["data"]["holder"], a.deviceId.toStdString());
    EXPECT_EQ(a.control[0]["data"]["holderExplicit"], true);
    EXPECT_EQ(a.control[1]["type"], "terminal_list");
    EXPECT_FALSE(a.control[1]["data"].contains("reqId"));
    const json held = sessionWithSid(a.control[1], sid);
    EXPECT_EQ(held["holder"], a.deviceId.toStdString());
    EXPECT_EQ(held["holderExplicit"], true);

    ASSERT_TRUE(a.type("echo hi-$((6*7))\n"));
    EXPECT_TRUE(a.waitShown("hi-42")) << a.shown;

    // A second phone sees the session and who holds it.
    TestPhone& b = connectPhone(1);
    const json list = b.request("terminal_list", json::object());
    const json seen = sessionWithSid(list, sid);
    ASSERT_TRUE(seen.is_object()) << list.dump();
    EXPECT_EQ(seen["holder"], a.deviceId.toStdString());
    EXPECT_EQ(seen["holderExplicit"], true);
    EXPECT_EQ(seen["title"], "Terminal");
}

TEST_F(TerminalEndToEnd, GrabMovesInputRightsResizeNeedsThemAndDestroyReachesBothPhones) {
    // The program reports each window size change it gets and echoes each
    // input line.
    const QString script = scripts.write("trap 'echo \"winch $(stty size)\"' WINCH\n"
                                         "while read line; do echo \"got $line\"; done </dev/tty &\n"
                                         "echo ready\n"
                                         "while :; do sleep 1 & wait; done");
    TestPhone& a = connectPhone(0);
    const int sid = a.create(script);
    ASSERT_GE(sid, 0) << hostOutput();
    ASSERT_TRUE(a.waitShown("ready")) << hostOutput();
    TestPhone& b = connectPhone(1);
    ASSERT_TRUE(b.clientRequest(b.client.attachRequest(b.link->nextReqId(), sid)).is_object());
    ASSERT_TRUE(b.client.attached());

    // Resize from b, which does not hold the session: ignored. The round trip
    // after it shows the host has handled it; the wait outlasts the resize
    // debouncing, so an accepted resize would have been applied.
    ASSERT_TRUE(b.link->request("terminal_resize", {{"sid", sid}, {"cols", 100}, {"rows", 40}}) >= 0);
    ASSERT_FALSE(b.request("terminal_list", json::object()).is_null());
    const bool changed = zibtest::waitUntil([&] { return a.shown.find("winch") != std::string::npos; },
                                            std::chrono::seconds(2));
    EXPECT_FALSE(changed) << a.shown;

    // An implicit grab is refused while a holds explicitly; an explicit one
    // moves input rights to b.
    const json refused = b.request("terminal_grab", {{"sid", sid}});
    EXPECT_EQ(refused["data"]["ok"], false);
    EXPECT_EQ(refused["data"]["holder"], a.deviceId.toStdString());
    const json grabbed = b.request("terminal_grab", {{"sid", sid}, {"explicit", true}});
    EXPECT_EQ(grabbed["data"]["ok"], true);
    EXPECT_EQ(grabbed["data"]["holder"], b.deviceId.toStdString());

    ASSERT_TRUE(a.type("from-a\n"));
    EXPECT_TRUE(host().waitForOutput(
        QStringLiteral("Terminal: dropped 7 byte(s) for sid %1 from non-holder %2").arg(sid).arg(a.deviceId)))
        << hostOutput();
    ASSERT_TRUE(b.type("from-b\n"));
    EXPECT_TRUE(b.waitShown("got from-b")) << b.shown;
    EXPECT_EQ(b.shown.find("from-a"), std::string::npos) << b.shown;

    // The holder's resize reaches the program.
    ASSERT_TRUE(b.link->request("terminal_resize", {{"sid", sid}, {"cols", 90}, {"rows", 30}}) >= 0);
    EXPECT_TRUE(b.waitShown("winch 30 90")) << b.shown;

    const json destroyed = a.request("terminal_destroy", {{"sid", sid}});
    EXPECT_EQ(destroyed["data"], (json{{"reqId", destroyed["data"]["reqId"]}, {"sid", sid}, {"ok", true}}));
    for (TestPhone* phone : {&a, &b}) {
        EXPECT_TRUE(zibtest::waitUntil([&] { return !phone->pushes("terminal_destroy").empty(); }, kWait))
            << phone->deviceId.toStdString();
        EXPECT_EQ(phone->pushes("terminal_destroy").front()["data"], (json{{"sid", sid}, {"ok", true}}));
    }
}

TEST_F(TerminalEndToEnd, AProgramThatEndsDeliversItsLastOutputAndItsDestruction) {
    const QString script = scripts.write("read line\nprintf 'last words %s' \"$line\"");
    TestPhone& a = connectPhone(0);
    const int sid = a.create(script);
    ASSERT_GE(sid, 0) << hostOutput();
    ASSERT_TRUE(a.type("go\n"));
    EXPECT_TRUE(zibtest::waitUntil([&] { return !a.pushes("terminal_destroy").empty(); }, kWait)) << hostOutput();
    EXPECT_TRUE(a.waitShown("last words go")) << a.shown << hostOutput();
}

TEST_F(TerminalEndToEnd, APhoneThatComesBackGetsExactlyWhatItMissed) {
    const struct {
        const char* name;
        std::size_t missed;
        const char* status;
    } cases[] = {
        // More than one frame's worth, all still buffered.
        {"gap", 40'000, "gap"},
        // More than the replay buffer holds.
        {"reset", kReplayCapacity + 100'000, "reset"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = deterministicText(5'000, 1);
        const std::string missed = deterministicText(c.missed, 2);
        QTemporaryDir files;
        const QString go = QDir(files.path()).filePath(QStringLiteral("go"));
        for (const auto& [name, text] : {std::pair{"before", &before}, std::pair{"missed", &missed}}) {
            QFile file(QDir(files.path()).filePath(QString::fromLatin1(name)));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(text->data(), static_cast<qint64>(text->size()));
        }
        const QString script = scripts.write(QStringLiteral("cat '%1/before'\n"
                                                            "while [ ! -e '%2' ]; do sleep 0.05; done\n"
                                                            "cat '%1/missed'\n"
                                                            "exec sleep 100000")
                                                 .arg(files.path(), go)
                                                 .toUtf8());
        TestPhone& a = connectPhone(0);
        const int sid = a.create(script);
        ASSERT_GE(sid, 0) << hostOutput();
        ASSERT_TRUE(zibtest::waitUntil([&] { return a.shown.size() >= before.size(); }, kWait))
            << hostOutput();
        EXPECT_EQ(a.shown, before);
        disconnect(a);

        // Output goes on while a is away; b watches the buffer fill.
        QFile goFile(go);
        ASSERT_TRUE(goFile.open(QIODevice::WriteOnly));
        goFile.close();
        TestPhone& b = connectPhone(1);
        const auto total = static_cast<std::int64_t>(before.size() + missed.size());
        ASSERT_TRUE(waitForHead(b, sid, total)) << hostOutput();

        link(a, 0);
        const json request = a.client.attachRequest(a.link->nextReqId());
        EXPECT_EQ(request["data"]["nextOffset"], before.size());
        const json reply = a.clientRequest(request)["data"];
        EXPECT_EQ(reply["status"], c.status) << reply.dump();
        EXPECT_EQ(reply["headOffset"], total);
        ASSERT_TRUE(zibtest::waitUntil(
            [&] { return a.client.nextOffset() >= static_cast<std::uint64_t>(total); }, kWait))
            << hostOutput();
        // What the phone shows is exactly the program's output: all of it
        // after a gap, from the buffer's base after a reset.
        const std::string expected = before + missed;
        if (std::string(c.status) == "gap") {
            EXPECT_EQ(reply["startOffset"], before.size());
            EXPECT_EQ(reply["endOffset"], total);
            EXPECT_EQ(a.clears, 0);
            EXPECT_TRUE(a.shown == expected) << "shown " << a.shown.size() << " bytes";
        } else {
            EXPECT_EQ(reply["reason"], "offset_expired");
            const auto base = reply["baseOffset"].get<std::int64_t>();
            EXPECT_GE(total - base, kReplayCapacity - 64 * 1024) << "base " << base;
            EXPECT_EQ(a.clears, 1);
            EXPECT_TRUE(a.shown == expected.substr(static_cast<std::size_t>(base)))
                << "shown " << a.shown.size() << " bytes from base " << base;
        }
        EXPECT_EQ(a.client.nextOffset(), static_cast<std::uint64_t>(total));
        (void)a.request("terminal_destroy", {{"sid", sid}});
        disconnectAll();
    }
}

TEST_F(TerminalEndToEnd, AttachReportsTheMouseModesTheProgramSet) {
    const QString script = scripts.write("printf '\\033[?1000h\\033[?1006h'\nexec sleep 100000");
    TestPhone& a = connectPhone(0);
    const int sid = a.create(script);
    ASSERT_GE(sid, 0) << hostOutput();
    constexpr std::uint64_t kModeBytes = 16;
    ASSERT_TRUE(zibtest::waitUntil([&] { return a.client.nextOffset() >= kModeBytes; }, kWait))
        << hostOutput();

    TestPhone& b = connectPhone(1);
    const json reply = b.clientRequest(b.client.attachRequest(b.link->nextReqId(), sid));
    EXPECT_EQ(reply["data"]["status"], "gap");
    EXPECT_EQ(reply["data"]["mouseState"], (json{{"offset", kModeBytes},
                                                 {"enabledModes", {1000, 1006}},
                                                 {"trackingMode", 1000},
                                                 {"encodingMode", 1006}}));
    EXPECT_EQ(b.client.mouseState(), reply["data"]["mouseState"]);
}

TEST_F(TerminalEndToEnd, ZibPhoneListsSessionsAndRunsAShellFromPipedInput) {
    const auto run = [](const QStringList& arguments, const QByteArray& input = {}) {
        return zibtest::runPhone(host(), paired->phoneFolders.at(kShellPhone),
                                 QStringList{QStringLiteral("--timeout"), QStringLiteral("60")} + arguments,
                                 std::chrono::seconds(120), input);
    };

    const zibtest::PhoneRun none = run({QStringLiteral("terminals")});
    EXPECT_EQ(none.status, 0) << none.output.toStdString();
    EXPECT_TRUE(none.output.contains(QStringLiteral("no terminal sessions"))) << none.output.toStdString();

    TestPhone& a = connectPhone(0);
    const int sid = a.create(QStringLiteral("/bin/sh"));
    ASSERT_GE(sid, 0) << hostOutput();
    const zibtest::PhoneRun listed = run({QStringLiteral("terminals")});
    EXPECT_EQ(listed.status, 0) << listed.output.toStdString();
    EXPECT_TRUE(listed.output.contains(
        QStringLiteral("sid %1  \"Terminal\"  holder %2 (explicit)").arg(sid).arg(a.deviceId)))
        << listed.output.toStdString();

    // The shell ends when its program does: the host pushes the destruction.
    const zibtest::PhoneRun shell =
        run({QStringLiteral("shell"), QStringLiteral("--new"), QStringLiteral("/bin/sh")},
            "echo hi-$((6*7))\nexit\n");
    EXPECT_EQ(shell.status, 0) << shell.output.toStdString() << hostOutput();
    EXPECT_TRUE(shell.output.contains(QStringLiteral("hi-42\r\n"))) << shell.output.toStdString() << hostOutput();
    EXPECT_TRUE(shell.output.contains(QStringLiteral("ended"))) << shell.output.toStdString();
}

} // namespace
