// The terminal road end to end: a phone (the command-line phone's connection,
// in this process) reaches a terminal session of the real headless host
// through the real relay and WebRTC, inside a private network namespace.
// Three figures, each next to what a user would reach for instead, measured in
// the same run:
//   1. output throughput: `cat` of a 100 MB file inside a host session until
//      the phone has every byte, against `ssh -tt localhost cat` of the same
//      file through a private sshd on a loopback port, and against the raw
//      pseudo-terminal read of it;
//   2. keystroke round trip: the phone sends one byte, the session's echo comes
//      back; p50 and p99 over 1,000 keystrokes, against the same through ssh;
//   (1 and 2 run twice: while the host streams the screen to the phone, and
//   with the phone's video paused;)
//   3. from asking to the first terminal output: our "connect" to the first
//      output byte of a newly created session, against ssh's start to the first
//      output byte of the same command.

#include "bench/support/percentile.h"
#include "bench/support/private_sshd.h"
#include "bench/support/pty_reference.h"
#include "protocol/wire_message.h"
#include "tests/support/async_test.h"
#include "tests/support/host_process.h"
#include "tools/phone/phone_connection.h"
#include "tools/phone/phone_state.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <vector>

namespace {

using zibbench::percentile;

using Clock = std::chrono::steady_clock;
using zibphone::PhoneConnection;
constexpr auto kWatchdog = std::chrono::seconds(120);
constexpr int kKeystrokes = 1000;
constexpr qsizetype kMegabytes = 100;
constexpr int kLineLength = 79;
constexpr int kConnectRounds = 3;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs the event loop until done() holds; done is checked whenever the phone
// receives something, so a wait ends as soon as its message is in.
class Waiter {
public:
    bool until(const std::function<bool()>& done, std::chrono::milliseconds watchdog = kWatchdog) {
        if (done()) {
            return true;
        }
        QEventLoop loop;
        _check = [&] {
            if (done()) {
                loop.quit();
            }
        };
        QTimer::singleShot(watchdog, &loop, &QEventLoop::quit);
        loop.exec();
        _check = nullptr;
        return done();
    }
    void poke() const {
        if (_check) {
            _check();
        }
    }

private:
    std::function<void()> _check;
};

// The phone: its connection, the host's control messages and terminal bytes per sid.
struct Phone {
    std::shared_ptr<PhoneConnection> connection;
    std::vector<nlohmann::json> control;
    std::map<int, qint64> bytes;
    std::map<int, Clock::time_point> firstByteAt;
    Waiter waiter;
    int nextReqId = 1;

    bool open(const QString& folder, const QString& serverUrl) {
        zibphone::PhoneState state(folder);
        connection = zibtest::runAsync(PhoneConnection::open(state, serverUrl, std::chrono::seconds(20)));
        if (!connection) {
            return false;
        }
        connection->setOnMessage([this](const std::string& label, const zib::rtc::DataChannelMessage& m) {
            if (label == PhoneConnection::kTerminal && m.isBinary && !m.binary.empty()) {
                const int sid = m.binary[0];
                bytes[sid] += static_cast<qint64>(m.binary.size()) - 1;
                firstByteAt.try_emplace(sid, Clock::now());
            } else if (label == PhoneConnection::kData) {
                control.push_back(nlohmann::json::parse(m.text, nullptr, false));
            }
            waiter.poke();
        });
        connection->setOnChannelOpen([this](const std::string&) { waiter.poke(); });
        return true;
    }
    bool connected() {
        return waiter.until([&] { return connection->allChannelsOpen(); }) && bridgeReady();
    }
    // Sends a terminal request and waits for its reply's data; null when none came.
    nlohmann::json request(const std::string& type, nlohmann::json data,
                           std::chrono::milliseconds timeout = kWatchdog) {
        const int reqId = nextReqId++;
        data["reqId"] = reqId;
        connection->sendChunked(zib::protocol::WireMessageCodec::encode(type, data));
        nlohmann::json reply;
        waiter.until(
            [&] {
                for (const auto& message : control) {
                    if (message.is_object() && message.value("type", "") == type &&
                        message["data"].is_object() && message["data"].value("reqId", 0) == reqId) {
                        reply = message["data"];
                        return true;
                    }
                }
                return false;
            },
            timeout);
        return reply;
    }
    // The host's terminal bridge exists once the host has seen the terminal
    // channel open, which may be a moment after the phone has: ask for the
    // list until it answers.
    bool bridgeReady() {
        for (int attempt = 0; attempt < 1000; ++attempt) {
            if (!request("terminal_list", nlohmann::json::object(), std::chrono::milliseconds(20))
                     .is_null()) {
                return true;
            }
        }
        return false;
    }
    int create(const QString& command) {
        const auto reply =
            request("terminal_create", {{"command", command.toStdString()}, {"cols", 80}, {"rows", 24}});
        return reply.is_object() ? reply.value("sid", -1) : -1;
    }
    // 1. `cat` of the file in a new session until every byte has arrived;
    // empty, or why it failed.
    QString throughput(const QString& file, qint64 expected, double& megabytesPerSecond) {
        const auto start = Clock::now();
        const int sid = create(QStringLiteral("cat ") + file);
        if (sid < 0 || !waiter.until([&] { return bytes[sid] >= expected; })) {
            return QStringLiteral("the phone did not receive the whole output (%1 of %2 bytes)")
                .arg(sid < 0 ? 0 : bytes[sid])
                .arg(expected);
        }
        megabytesPerSecond = static_cast<double>(bytes[sid]) / secondsSince(start) / 1e6;
        return {};
    }
    // 2. The session's line discipline echoes each byte (cat itself only ever
    // sees whole lines, and no line is ever ended).
    QString keystrokes(std::vector<double>& roundTrips) {
        const int sid = create(QStringLiteral("cat"));
        if (sid < 0) {
            return QStringLiteral("no echo session");
        }
        // Ready once a first keystroke comes back.
        sendKeys(sid, "a");
        if (!waiter.until([&] { return bytes[sid] > 0; })) {
            return QStringLiteral("the echo session does not answer");
        }
        for (int i = 0; i < kKeystrokes; ++i) {
            const qint64 before = bytes[sid];
            const auto sent = Clock::now();
            sendKeys(sid, "a");
            if (!waiter.until([&] { return bytes[sid] > before; }, std::chrono::seconds(10))) {
                return QStringLiteral("keystroke %1 was not echoed").arg(i);
            }
            roundTrips.push_back(secondsSince(sent) * 1e6);
        }
        return {};
    }
    void sendKeys(int sid, const QByteArray& keys) {
        zib::rtc::Bytes frame(1 + static_cast<std::size_t>(keys.size()));
        frame[0] = static_cast<std::uint8_t>(sid);
        std::copy(keys.begin(), keys.end(), frame.begin() + 1);
        connection->sendBytes(frame);
    }
};

// ssh through the private daemon.
QProcess* startSsh(const zibbench::PrivateSshd& sshd, const QString& command) {
    auto* ssh = new QProcess;
    ssh->start(QStringLiteral("ssh"), sshd.sshArguments(command, true));
    ssh->waitForStarted();
    return ssh;
}

double sshThroughput(const zibbench::PrivateSshd& sshd, const QString& file, qint64& received) {
    const auto start = Clock::now();
    std::unique_ptr<QProcess> ssh(startSsh(sshd, QStringLiteral("cat ") + file));
    received = 0;
    while (ssh->state() != QProcess::NotRunning || ssh->bytesAvailable() > 0) {
        if (!ssh->waitForReadyRead(50) && ssh->state() == QProcess::NotRunning) {
            received += ssh->readAllStandardOutput().size();
            break;
        }
        received += ssh->readAllStandardOutput().size();
    }
    return secondsSince(start);
}

// Ends a session the way a user would, with end-of-file typed twice (the
// first ends a pending line), so the far side's shell exits normally. A
// killed client can interrupt the login shell's start-up files halfway and
// leave their locks behind, which slows every later login.
void endSsh(QProcess& ssh) {
    ssh.write("\x04\x04");
    ssh.closeWriteChannel();
    if (!ssh.waitForFinished(10000)) {
        ssh.kill();
        ssh.waitForFinished();
    }
}

std::vector<double> sshKeystrokes(const zibbench::PrivateSshd& sshd) {
    std::unique_ptr<QProcess> ssh(startSsh(sshd, QStringLiteral("cat")));
    // Wait until the far side is ready: the first echo comes back.
    ssh->write("a");
    const auto asked = Clock::now();
    while (ssh->readAllStandardOutput().isEmpty() && Clock::now() - asked < kWatchdog) {
        ssh->waitForReadyRead(1000);
    }
    std::vector<double> rtt;
    for (int i = 0; i < kKeystrokes; ++i) {
        const auto start = Clock::now();
        ssh->write("a");
        qint64 got = 0;
        while (got == 0 && ssh->waitForReadyRead(10000)) {
            got += ssh->readAllStandardOutput().size();
        }
        rtt.push_back(secondsSince(start) * 1e6);
    }
    endSsh(*ssh);
    return rtt;
}

double sshFirstOutput(const zibbench::PrivateSshd& sshd, const QString& command) {
    const auto start = Clock::now();
    std::unique_ptr<QProcess> ssh(startSsh(sshd, command));
    ssh->waitForReadyRead(static_cast<int>(std::chrono::milliseconds(kWatchdog).count()));
    const double secs = secondsSince(start);
    endSsh(*ssh);
    return secs;
}

int fail(const QString& why) {
    std::fprintf(stderr, "bench_terminal_road: %s\n", qPrintable(why));
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir home;
    zibtest::RelayProcess relay;
    if (!relay.start()) {
        return fail(QStringLiteral("the relay did not start: ") + relay.output());
    }
    zibtest::HostProcess host{relay, home.path()};
    const QString phoneFolder = home.filePath(QStringLiteral("phone"));
    if (const QString failure = zibtest::pairPhones(host, {phoneFolder}); !failure.isEmpty()) {
        return fail(failure);
    }
    if (!host.start()) {
        return fail(QStringLiteral("the host did not start:\n") + host.output());
    }
    zibbench::PrivateSshd sshd;
    if (!sshd.start()) {
        return fail(sshd.why());
    }
    const QString file = zibbench::writeLines(home.path(), kMegabytes, kLineLength);
    double rawSecs = 0;
    const qint64 ptyBytes = zibbench::readRawPty(file, rawSecs).size();

    // 3. From asking to the first output, a fresh connection each round. The
    // program prints a line and stays.
    const QString ready = home.filePath(QStringLiteral("ready.sh"));
    {
        QFile script(ready);
        script.open(QIODevice::WriteOnly);
        script.write("#!/bin/sh\necho ready\nexec cat\n");
        script.setPermissions(script.permissions() | QFileDevice::ExeOwner);
    }
    // Each of ours as its stages, in ms from "connect": channels open, the
    // host's terminal bridge answers, the session is created, first output.
    std::vector<std::array<double, 4>> ours;
    std::vector<double> theirs;
    for (int round = 0; round < kConnectRounds; ++round) {
        Phone phone;
        if (!phone.open(phoneFolder, relay.baseUrl().toString())) {
            return fail(QStringLiteral("the phone cannot reach the relay"));
        }
        const auto start = Clock::now();
        const auto sinceStart = [&] { return secondsSince(start) * 1e3; };
        phone.connection->connect();
        std::array<double, 4> stages{};
        if (!phone.waiter.until([&] { return phone.connection->allChannelsOpen(); })) {
            return fail(QStringLiteral("the phone's channels did not open"));
        }
        stages[0] = sinceStart();
        if (!phone.bridgeReady()) {
            return fail(QStringLiteral("the host's terminal bridge does not answer"));
        }
        stages[1] = sinceStart();
        const int sid = phone.create(ready);
        stages[2] = sinceStart();
        if (sid < 0 || !phone.waiter.until([&] { return phone.firstByteAt.contains(sid); })) {
            return fail(QStringLiteral("no output from the new session"));
        }
        stages[3] = std::chrono::duration<double, std::milli>(phone.firstByteAt[sid] - start).count();
        ours.push_back(stages);
        zibtest::runAsync(phone.connection->disconnect());
        theirs.push_back(sshFirstOutput(sshd, ready));
    }
    const auto best =
        *std::min_element(ours.begin(), ours.end(), [](const auto& a, const auto& b) { return a[3] < b[3]; });
    const double oursFirst = best[3] / 1e3;
    const double sshFirst = *std::min_element(theirs.begin(), theirs.end());

    // The references, with no phone connected.
    const auto sshRtt = sshKeystrokes(sshd);
    qint64 sshBytes = 0;
    const double sshSecs = sshThroughput(sshd, file, sshBytes);
    const double sshRate = static_cast<double>(sshBytes) / sshSecs / 1e6;
    const double rawRate = static_cast<double>(ptyBytes) / rawSecs / 1e6;
    const double sshP50 = percentile(sshRtt, 0.5), sshP99 = percentile(sshRtt, 0.99);

    Phone phone;
    if (!phone.open(phoneFolder, relay.baseUrl().toString())) {
        return fail(QStringLiteral("the phone cannot reach the relay"));
    }
    phone.connection->connect();
    if (!phone.connected()) {
        return fail(QStringLiteral("the phone's channels did not open"));
    }

    // 1 and 2, first while the host streams the screen to the phone, then
    // with the phone's video paused, as a phone showing only a terminal has it.
    for (const bool paused : {false, true}) {
        if (paused) {
            phone.connection->sendChunked(
                nlohmann::json{{"type", "set_video_paused"}, {"data", {{"paused", true}}}}.dump());
        }
        double oursRate = 0;
        std::vector<double> oursRtt;
        if (const QString failure = phone.throughput(file, ptyBytes, oursRate); !failure.isEmpty()) {
            return fail(failure);
        }
        if (const QString failure = phone.keystrokes(oursRtt); !failure.isEmpty()) {
            return fail(failure);
        }
        std::printf("%s\n", paused ? "with the phone's video paused:" : "while the host streams the screen:");
        std::printf("  terminal output to the phone (%lld MB file, lines of %d):\n",
                    static_cast<long long>(kMegabytes), kLineLength);
        std::printf("    ours %.1f MB/s   ssh localhost %.1f MB/s   raw pseudo-terminal %.1f MB/s\n",
                    oursRate, sshRate, rawRate);
        std::printf("    ratio ours/ssh %.2f   ours/raw %.2f\n", oursRate / sshRate, oursRate / rawRate);
        const double p50 = percentile(oursRtt, 0.5), p99 = percentile(oursRtt, 0.99);
        std::printf("  keystroke round trip over %d keystrokes:\n", kKeystrokes);
        std::printf("    p50 ours %.0f us   ssh localhost %.0f us   ratio %.2f\n", p50, sshP50, sshP50 / p50);
        std::printf("    p99 ours %.0f us   ssh localhost %.0f us   ratio %.2f\n", p99, sshP99, sshP99 / p99);
    }
    zibtest::runAsync(phone.connection->disconnect());
    std::printf("asking to first terminal output (best of %d):\n", kConnectRounds);
    std::printf("  ours %.0f ms (connect, WebRTC set-up, create)   ssh localhost %.0f ms   ratio %.2f\n",
                oursFirst * 1e3, sshFirst * 1e3, sshFirst / oursFirst);
    std::printf(
        "  ours by stage: channels open %.0f ms, terminal bridge answers %.0f ms, session created %.0f ms,"
        " first output %.0f ms\n",
        best[0], best[1], best[2], best[3]);
    std::printf(
        "(ratios: 1.0 = as good as the reference; throughput ours/reference, times reference/ours)\n");
    return 0;
}
