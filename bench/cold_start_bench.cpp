// Cold start of the desktop road: from the phone's "connect" to the host's
// "connect_ack", to every channel open and to the first decoded video frame,
// with no capture running before. Two hosts at the real relay: zib-host on a
// private Xvfb (the X display's capture) and the headless host (the blank
// source); the phone is the command-line phone's connection, in this
// process. Each round connects, waits for the first frame, disconnects and
// waits until the host has ended the session and its capture. p50 and p99,
// next to the road's fixed waits (1.0 s) as a ratio; the goal is 1.5 s.

#include "tests/support/async_test.h"
#include "tests/support/host_process.h"
#include "tests/support/x_server.h"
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

using Clock = std::chrono::steady_clock;
using zibphone::PhoneConnection;
constexpr auto kWait = std::chrono::seconds(60);
constexpr int kRounds = 10;
constexpr double kFixedWaitsMs = 1000.0;
constexpr double kGoalMs = 1500.0;
const char* const kStages[] = {"connect_ack", "channels open", "first decoded frame"};

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1,
                           static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

int fail(const QString& why) {
    std::fprintf(stderr, "bench_cold_start: %s\n", why.toUtf8().constData());
    return 1;
}

// One connect of the phone: when each stage was reached, in ms from "connect".
QString connectOnce(const QString& folder, const QString& serverUrl,
                    std::array<std::optional<double>, 3>& stages) {
    zibphone::PhoneState state(folder);
    auto connection = zibtest::runAsync(PhoneConnection::open(state, serverUrl, kWait));
    if (!connection) {
        return QStringLiteral("the phone cannot reach the relay");
    }
    const auto start = Clock::now();
    const auto since = [start] {
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };
    connection->setOnConnectAck([&](const std::string&) { stages[0] = since(); });
    connection->setOnChannelOpen([&](const std::string&) {
        if (connection->allChannelsOpen() && !stages[1]) {
            stages[1] = since();
        }
    });
    connection->connect();
    const bool decoded = zibtest::waitUntil(
        [&] {
            if (!stages[2] && connection->decodedVideoFrames() > 0) {
                stages[2] = since();
            }
            return stages[1] && stages[2];
        },
        kWait);
    zibtest::runAsync(connection->disconnect());
    if (!decoded) {
        return QStringLiteral("no decoded frame with every channel open");
    }
    return stages[0] ? QString() : QStringLiteral("no connect_ack");
}

// kRounds cold starts against host; prints a line per stage.
QString measure(const char* source, zibtest::HostProcess& host, const QString& folder) {
    if (!host.start()) {
        return QStringLiteral("the host did not start:\n") + host.output();
    }
    std::array<std::vector<double>, 3> figures;
    for (int round = 0; round < kRounds; ++round) {
        std::array<std::optional<double>, 3> stages;
        const qsizetype ended = host.count(QStringLiteral("All sessions ended"));
        if (const QString failure = connectOnce(folder, host.serverUrl().toString(), stages);
            !failure.isEmpty()) {
            return QStringLiteral("round %1: %2\n%3").arg(round).arg(failure, host.output());
        }
        if (!host.waitForCount(QStringLiteral("All sessions ended"), ended + 1, kWait)) {
            return QStringLiteral("the host did not end the session");
        }
        (void)zibtest::waitUntil([] { return false; }, std::chrono::seconds(1)); // the capture stops with it
        for (std::size_t s = 0; s < figures.size(); ++s) {
            figures[s].push_back(*stages[s]);
        }
    }
    host.stop();
    std::printf("%s (%d cold starts):\n", source, kRounds);
    for (std::size_t s = 0; s < figures.size(); ++s) {
        const double p50 = percentile(figures[s], 0.5);
        std::printf("  %-20s p50 %6.0f ms (%.2f x the fixed waits)   p99 %6.0f ms\n", kStages[s], p50,
                    p50 / kFixedWaitsMs, percentile(figures[s], 0.99));
    }
    return {};
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    zibtest::PairedHost paired(1);
    if (!paired.failure.isEmpty()) {
        return fail(paired.failure);
    }
    const QString folder = paired.phoneFolders.front();
    if (const QString failure = measure("blank source (headless host)", paired.host, folder);
        !failure.isEmpty()) {
        return fail(failure);
    }
    zibtest::XServer server;
    if (!server.startXvfb(1920, 1080)) {
        return fail(server.errorString());
    }
    paired.host.runOnDisplay(server.display());
    if (const QString failure =
            measure("X display capture (zib-host on Xvfb 1920x1080)", paired.host, folder);
        !failure.isEmpty()) {
        return fail(failure);
    }
    std::printf("(fixed waits of the road: %.0f ms; goal for the first decoded frame: %.0f ms)\n",
                kFixedWaitsMs, kGoalMs);
    return 0;
}
