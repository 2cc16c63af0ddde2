// Data channel figures of our WebRTC layer (the host's client session against
// an answering peer connection of the layer) next to two plain webrtcbin peers
// measured in the same run: "data" throughput for 3 MB messages through
// chunking, "terminal" throughput for terminal frames, "input" round trip
// p50/p99, and the time from the offer to all three channels open. Each ratio
// is ours relative to the reference with 1.0 meaning as good: throughput
// ours/plain, times plain/ours. Runs inside scripts/netns-run.

#include "app/core/log_service.h"
#include "bench/webrtc/our_figures.h"
#include "bench/webrtc/plain_figures.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <gst/gst.h>
#include <unistd.h>

namespace {
constexpr int kRounds = 3;

void keepBest(zibbench::ChannelFigures& best, const zibbench::ChannelFigures& round) {
    const bool first = best.dataMBps == 0;
    const auto lower = [first](double a, double b) { return first ? b : std::min(a, b); };
    best.dataMBps = std::max(best.dataMBps, round.dataMBps);
    best.terminalMBps = std::max(best.terminalMBps, round.terminalMBps);
    best.roundTripP50Us = lower(best.roundTripP50Us, round.roundTripP50Us);
    best.roundTripP99Us = lower(best.roundTripP99Us, round.roundTripP99Us);
    best.channelsOpenMs = lower(best.channelsOpenMs, round.channelsOpenMs);
}

void row(const char* what, const char* unit, double ours, double plain, bool higherIsBetter) {
    std::printf("%-44s ours %10.1f %-5s plain webrtcbin %10.1f %-5s ratio %.2f\n", what, ours, unit, plain,
                unit, higherIsBetter ? ours / plain : plain / ours);
}
} // namespace

int main(int argc, char** argv) {
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_DATA_HOME", home.filePath(QStringLiteral("data")).toUtf8());
    qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toUtf8());
    qputenv("ZIB_HEADLESS", "1");
    QCoreApplication app(argc, argv);
    gst_init(nullptr, nullptr);
    try {
        // The host's log lines go to stdout; keep them out of the figures.
        std::fflush(stdout);
        const int console = dup(STDOUT_FILENO);
        const int quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, STDOUT_FILENO);
        // Alternating rounds, best figure of each side: the first peer
        // connection of a process pays for loading plugins and making its
        // certificate, and the machine's load varies between rounds.
        zibbench::ChannelFigures plain, ours;
        for (int round = 0; round < kRounds; ++round) {
            keepBest(plain, zibbench::measurePlainWebrtcbin());
            keepBest(ours, zibbench::measureOurLayer());
        }
        std::fflush(stdout);
        dup2(console, STDOUT_FILENO);
        close(quiet);
        close(console);
        row("data: 3 MB messages through chunking", "MB/s", ours.dataMBps, plain.dataMBps, true);
        row("terminal: frames of output", "MB/s", ours.terminalMBps, plain.terminalMBps, true);
        row("input: round trip p50", "us", ours.roundTripP50Us, plain.roundTripP50Us, false);
        row("input: round trip p99", "us", ours.roundTripP99Us, plain.roundTripP99Us, false);
        row("offer to three open channels", "ms", ours.channelsOpenMs, plain.channelsOpenMs, false);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_webrtc_channels: %s\n", e.what());
        return 1;
    }
    return 0;
}
