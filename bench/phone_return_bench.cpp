// A phone coming back: how long the real headless host at the real relay
// takes to take a returning phone in again. The phone (the command-line
// phone's connection, in this process) has a terminal session with output it
// has not seen; each round its connection drops without a word (the phone's
// process goes away) and a new one asks again while the host still holds
// the old session. Three stages from the phone's "connect": the host's
// "connect_ack", every channel open, and the first terminal byte of the
// reattach (replayed from the start). p50 and p99 over 20 reconnects, next to
// the first connect of the same run (nothing to clean up then).

#include "bench/support/percentile.h"
#include "protocol/wire_message.h"
#include "tests/support/async_test.h"
#include "tests/support/host_process.h"
#include "tools/phone/phone_connection.h"
#include "tools/phone/phone_state.h"

#include <QCoreApplication>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <optional>
#include <vector>

namespace {

using zibbench::percentile;

using Clock = std::chrono::steady_clock;
using zibphone::PhoneConnection;
constexpr auto kWait = std::chrono::seconds(60);
constexpr int kReconnects = 20;
const char* const kStages[] = {"connect_ack", "channels open", "first reattach byte"};

int fail(const QString& why) {
    std::fprintf(stderr, "bench_phone_return: %s\n", why.toUtf8().constData());
    return 1;
}

// One connection of the phone, with when each stage was reached (ms from
// "connect") and the replies it got on "data".
struct Round {
    std::shared_ptr<PhoneConnection> connection;
    Clock::time_point start;
    std::array<std::optional<double>, 3> stages;
    std::vector<nlohmann::json> replies;
    int nextReqId = 1;

    double since() const { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

    bool open(const QString& folder, const QString& serverUrl) {
        zibphone::PhoneState state(folder);
        connection = zibtest::runAsync(PhoneConnection::open(state, serverUrl, kWait));
        if (!connection) {
            return false;
        }
        connection->setOnConnectAck([this](const std::string&) { stages[0] = since(); });
        connection->setOnChannelOpen([this](const std::string&) {
            if (connection->allChannelsOpen() && !stages[1]) {
                stages[1] = since();
            }
        });
        connection->setOnMessage([this](const std::string& label, const zib::rtc::DataChannelMessage& m) {
            if (label == PhoneConnection::kTerminal && m.isBinary && m.binary.size() > 1 && !stages[2]) {
                stages[2] = since();
            } else if (label == PhoneConnection::kData) {
                replies.push_back(nlohmann::json::parse(m.text, nullptr, false));
            }
        });
        return true;
    }

    // The reply to a terminal request; null when none came. The host's
    // terminal bridge answers once it has seen the terminal channel open,
    // which may be a moment after the phone has: the request is repeated
    // until it does.
    nlohmann::json request(const std::string& type, nlohmann::json data) {
        nlohmann::json reply;
        const auto deadline = Clock::now() + kWait;
        while (reply.is_null() && Clock::now() < deadline) {
            const int reqId = nextReqId++;
            data["reqId"] = reqId;
            connection->sendChunked(zib::protocol::WireMessageCodec::encode(type, data));
            (void)zibtest::waitUntil(
                [&] {
                    for (const auto& message : replies) {
                        if (message.is_object() && message.value("type", "") == type &&
                            message["data"].is_object() && message["data"].value("reqId", 0) == reqId) {
                            reply = message["data"];
                            return true;
                        }
                    }
                    return false;
                },
                std::chrono::milliseconds(50));
        }
        return reply;
    }

    // Connects and reattaches to sid from its start; empty, or what failed.
    QString run(int sid) {
        start = Clock::now();
        connection->connect();
        if (!zibtest::waitUntil([&] { return stages[1].has_value(); }, kWait)) {
            return QStringLiteral("the channels did not open");
        }
        const auto attached = request("terminal_attach", {{"sid", sid}, {"nextOffset", 0}});
        if (attached.is_null()) {
            return QStringLiteral("no attach reply");
        }
        if (!zibtest::waitUntil([&] { return stages[2].has_value(); }, kWait)) {
            return QStringLiteral("no replayed output after ") + QString::fromStdString(attached.dump());
        }
        if (!stages[0]) {
            return QStringLiteral("no connect_ack");
        }
        return {};
    }
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    zibtest::PairedHost paired(1);
    if (!paired.failure.isEmpty()) {
        return fail(paired.failure);
    }
    zibtest::HostProcess& host = paired.host;
    if (!host.start()) {
        return fail(QStringLiteral("the host did not start:\n") + host.output());
    }
    const QString phoneFolder = paired.phoneFolders.front();
    const QString serverUrl = paired.relay.baseUrl().toString();

    // The first connect creates the session the reconnects come back to.
    auto first = std::make_unique<Round>();
    if (!first->open(phoneFolder, serverUrl)) {
        return fail(QStringLiteral("the phone cannot reach the relay"));
    }
    first->start = Clock::now();
    first->connection->connect();
    if (!zibtest::waitUntil([&] { return first->stages[1].has_value(); }, kWait)) {
        return fail(QStringLiteral("the first connection's channels did not open"));
    }
    // cat stays; what is typed into it is echoed and becomes output to replay.
    const auto created = first->request("terminal_create", {{"command", "cat"}, {"cols", 80}, {"rows", 24}});
    const int sid = created.is_object() ? created.value("sid", -1) : -1;
    if (sid >= 0) {
        const std::string typed = std::string(1, static_cast<char>(sid)) + "ready\n";
        first->connection->sendBytes(zib::rtc::Bytes(typed.begin(), typed.end()));
    }
    if (sid < 0 || !zibtest::waitUntil([&] { return first->stages[2].has_value(); }, kWait)) {
        return fail(QStringLiteral("no terminal session with output: ") +
                    QString::fromStdString(created.dump()));
    }
    // The reference: a first connect of a phone the host does not hold a
    // session for, with the same reattach.
    zibtest::runAsync(first->connection->disconnect());
    first.reset();
    if (!host.waitForOutput(QStringLiteral("All sessions ended"), kWait)) {
        return fail(QStringLiteral("the host did not end the first session"));
    }
    auto reference = std::make_unique<Round>();
    if (!reference->open(phoneFolder, serverUrl)) {
        return fail(QStringLiteral("the phone cannot reach the relay"));
    }
    if (const QString failure = reference->run(sid); !failure.isEmpty()) {
        return fail(QStringLiteral("first connect: ") + failure);
    }
    const auto firstConnect = reference->stages;

    // Each reconnect: the previous connection is simply gone.
    std::array<std::vector<double>, 3> reconnects;
    auto previous = std::move(reference);
    for (int i = 0; i < kReconnects; ++i) {
        auto round = std::make_unique<Round>();
        if (!round->open(phoneFolder, serverUrl)) {
            return fail(QStringLiteral("the phone cannot reach the relay"));
        }
        previous.reset();
        if (const QString failure = round->run(sid); !failure.isEmpty()) {
            return fail(QStringLiteral("reconnect %1: %2\n%3").arg(i).arg(failure, host.output()));
        }
        for (std::size_t s = 0; s < reconnects.size(); ++s) {
            reconnects[s].push_back(*round->stages[s]);
        }
        previous = std::move(round);
    }
    std::printf("a phone coming back (%d reconnects, each while the host still held the old session):\n",
                kReconnects);
    for (std::size_t s = 0; s < reconnects.size(); ++s) {
        const double firstMs = *firstConnect[s];
        const double p50 = percentile(reconnects[s], 0.5), p99 = percentile(reconnects[s], 0.99);
        std::printf("  %-20s first connect %6.0f ms   reconnect p50 %6.0f ms (ratio %.2f)   p99 %6.0f ms "
                    "(ratio %.2f)\n",
                    kStages[s], firstMs, p50, firstMs / p50, p99, firstMs / p99);
    }
    std::printf("(ratio: first connect / reconnect; 1.0 = a reconnect is as quick as a first connect)\n");
    return 0;
}
