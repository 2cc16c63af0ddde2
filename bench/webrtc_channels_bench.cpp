// Data channel figures of our WebRTC layer against two plain webrtcbin peers
// measured in the same run: "data" throughput for 3 MB messages, "terminal"
// throughput for terminal frames, "input" round trip p50/p99, and the time
// from the offer to all three channels open. Runs inside scripts/netns-run.

#include "bench/webrtc/plain_figures.h"

#include <gst/gst.h>

#include <QCoreApplication>
#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    gst_init(nullptr, nullptr);
    const auto plain = zibbench::measurePlainWebrtcbin();
    std::printf("plain webrtcbin: data %.1f MB/s, terminal %.1f MB/s, input round trip p50 %.0f us p99 %.0f us, "
                "channels open %.1f ms\n",
                plain.dataMBps, plain.terminalMBps, plain.roundTripP50Us, plain.roundTripP99Us,
                plain.channelsOpenMs);
    return 0;
}
