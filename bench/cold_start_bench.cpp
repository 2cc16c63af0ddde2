// Cold start of the desktop road: from the phone's "connect" to the host's
// "connect_ack", to every channel open and to the first decoded video frame,
// with no capture running before. Two hosts at the real relay: zib-host on a
// private Xvfb (the X display's capture) and the headless host (the blank
// source); two phones: the command-line phone's connection (in this process,
// a GStreamer receiver with its 200 ms jitter buffer) and headless Chromium
// (the first picture its video element shows). Each round connects, waits
// for the first frame, disconnects and waits until the host has ended the
// session and its capture. p50 and p99, next to the road's fixed waits
// (1.0 s) as a ratio; the goal is 1.5 s. An argument measures only the roads
// whose name contains it.

#include "bench/support/percentile.h"
#include "tests/support/async_test.h"
#include "tests/support/browser_phone.h"
#include "tests/support/host_process.h"
#include "tests/support/x_server.h"
#include "tools/phone/phone_connection.h"
#include "tools/phone/phone_state.h"

#include <QCoreApplication>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <vector>

namespace {

using zibbench::percentile;

using Clock = std::chrono::steady_clock;
using zibphone::PhoneConnection;
constexpr auto kWait = std::chrono::seconds(60);
constexpr int kRounds = 10;
constexpr double kFixedWaitsMs = 1000.0;
constexpr double kGoalMs = 1500.0;
const char* const kStages[] = {"connect_ack", "channels open", "first decoded frame"};

int fail(const QString& why) {
    std::fprintf(stderr, "bench_cold_start: %s\n", why.toUtf8().constData());
    return 1;
}

using Stages = std::array<std::optional<double>, 3>;

// One connect of the command-line phone: when each stage was reached, in ms from "connect".
QString connectOnce(const QString& folder, const QString& serverUrl, Stages& stages) {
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

// One connect of the Chromium phone.
QString connectBrowser(zibtest::BrowserPhone& phone, Stages& stages) {
    phone.connect();
    // The picture travels apart from the channels and may come first.
    const bool shown = zibtest::waitUntil(
        [&] { return phone.frameAfter().has_value() && phone.openAfter().has_value(); }, kWait);
    phone.disconnect();
    if (!shown || !phone.openAfter() || !phone.ackAfter()) {
        return QStringLiteral("the browser showed no picture with every channel open\n") +
               QString::fromStdString(phone.diagnostics());
    }
    stages = {static_cast<double>(*phone.ackAfter()), static_cast<double>(*phone.openAfter()),
              static_cast<double>(*phone.frameAfter())};
    return {};
}

using Connect = std::function<QString(Stages&)>;

// kRounds cold starts against host; prints a line per stage.
QString measure(const char* road, zibtest::HostProcess& host, const Connect& connect) {
    if (!host.start()) {
        return QStringLiteral("the host did not start:\n") + host.output();
    }
    std::array<std::vector<double>, 3> figures;
    for (int round = 0; round < kRounds; ++round) {
        Stages stages;
        const qsizetype ended = host.count(QStringLiteral("All sessions ended"));
        if (const QString failure = connect(stages); !failure.isEmpty()) {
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
    std::printf("%s (%d cold starts):\n", road, kRounds);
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
    // Each phone is paired on its own: the relay holds one connection per phone.
    zibtest::PairedHost paired(2);
    if (!paired.failure.isEmpty()) {
        return fail(paired.failure);
    }
    const QString folder = paired.phoneFolders.front();
    const QString serverUrl = paired.host.serverUrl().toString();
    const Connect commandLinePhone = [&](Stages& stages) { return connectOnce(folder, serverUrl, stages); };
    zibtest::BrowserPhone browser(paired.phoneFolders.at(1), paired.host.serverUrl(),
                                  QStringLiteral(ZIB_BROWSER_ANSWERER_JS));
    if (const std::string failure = browser.start(); !failure.empty()) {
        return fail(QString::fromStdString(failure));
    }
    const Connect browserPhone = [&](Stages& stages) { return connectBrowser(browser, stages); };

    zibtest::XServer server;
    if (!server.startXvfb(1920, 1080)) {
        return fail(server.errorString());
    }
    const struct {
        const char* road;
        bool onDisplay;
        const Connect& connect;
    } roads[] = {
        {"blank source (headless host), command-line phone", false, commandLinePhone},
        {"blank source (headless host), Chromium phone", false, browserPhone},
        {"X display capture (zib-host on Xvfb 1920x1080), command-line phone", true, commandLinePhone},
        {"X display capture (zib-host on Xvfb 1920x1080), Chromium phone", true, browserPhone},
    };
    // An argument keeps only the roads whose name contains it ("Chromium", "X display").
    const QString only = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    for (const auto& road : roads) {
        if (!QString::fromUtf8(road.road).contains(only)) {
            continue;
        }
        if (road.onDisplay) {
            paired.host.runOnDisplay(server.display());
        }
        if (const QString failure = measure(road.road, paired.host, road.connect); !failure.isEmpty()) {
            return fail(failure);
        }
    }
    std::printf("(fixed waits of the road: %.0f ms; goal for the first decoded frame: %.0f ms)\n",
                kFixedWaitsMs, kGoalMs);
    return 0;
}
