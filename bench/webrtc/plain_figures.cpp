/*
 * Measures a pair of bare webrtcbin peers by sending from the calling thread and counting what
 * arrives on the threads that deliver it. Each kind of traffic has its own mutex-guarded counter;
 * the sender blocks on it until the expected total is reached. Handlers are installed before the
 * pair connects, and the channel pointers they compare against are filled in right after, before
 * the first message goes out. Message sizes and counts come from the shared constants, so the
 * results can be set beside those of the other layer.
 */
#include "bench/webrtc/plain_figures.h"

#include "bench/webrtc/plain_webrtcbin_pair.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <stdexcept>

namespace zibbench {

namespace {

using Clock = std::chrono::steady_clock;

// Blocks until the receiving side has counted `bytes`.
class ByteCounter {
public:
    // Called from the delivering threads while the measuring thread may be blocked in waitFor().
    void add(std::size_t n) {
        std::lock_guard lock(_mutex);
        _received += n;
        _changed.notify_all();
    }
    // The total only grows, so callers pass a running total, not the size of the latest message.
    // Bytes that arrived before the call count too. Throws after 120 seconds.
    void waitFor(std::size_t bytes) {
        std::unique_lock lock(_mutex);
        if (!_changed.wait_for(lock, std::chrono::seconds(120), [&] { return _received >= bytes; })) {
            throw std::runtime_error("reference: bytes did not arrive");
        }
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    std::size_t _received = 0;
};

// "input": a small message and its echo, one at a time; the offerer's text
// handler counts the echoes.
std::vector<std::chrono::nanoseconds> inputRoundTrips(PlainWebrtcbinPair& pair, ByteCounter& echoes, int count) {
    GstWebRTCDataChannel* inputChannel = pair.offererChannel("input");
    std::vector<std::chrono::nanoseconds> rounds;
    const std::string ping = R"({"type":"ping","data":{}})";
    for (int i = 0; i < count; ++i) {
        const auto sentAt = Clock::now();
        gst_webrtc_data_channel_send_string(inputChannel, ping.c_str());
        // Each echo adds 1 to the counter, so here it counts messages: the first round waits for
        // 1, the second for 2.
        echoes.waitFor(i + 1);
        rounds.push_back(Clock::now() - sentAt);
    }
    return rounds;
}

} // namespace

// GStreamer must be initialised before this is called, unlike for measurePlainInputOneWayMs(),
// which does it itself.
ChannelFigures measurePlainWebrtcbin() {
    ChannelFigures figures;
    PlainWebrtcbinPair pair;
    ByteCounter data;
    ByteCounter terminal;
    ByteCounter echoes;
    // Channels are told apart by identity (known once connected), so the
    // handlers do no lookups of their own.
    std::atomic<GstWebRTCDataChannel*> dataIn{nullptr}, inputEcho{nullptr};
    // One handler serves both peers. Text on the answerer's "input" is sent back, and that echo
    // then arrives on the offerer's "input", which matches neither pointer and is counted.
    pair.setOnText([&](GstWebRTCDataChannel* channel, const gchar* text) {
        if (channel == dataIn.load()) {
            data.add(std::strlen(text));
        } else if (channel == inputEcho.load()) {
            gst_webrtc_data_channel_send_string(channel, text);
        } else {
            echoes.add(1);
        }
    });
    pair.setOnBinary([&](GstWebRTCDataChannel*, GBytes* bytes) { terminal.add(g_bytes_get_size(bytes) - 1); });

    // "input" is limited to 3 retransmissions; -1 leaves the other two reliable.
    const auto open = pair.connect({{"input", true, 3}, {"data", true, -1}, {"terminal", true, -1}});
    dataIn = pair.answererChannel("data");
    inputEcho = pair.answererChannel("input");
    figures.channelsOpenMs = std::chrono::duration<double, std::milli>(open).count();

    // "data": each 3 MB message as 14,000-byte text pieces, one message at a time.
    const std::string message = dataMessageText();
    GstWebRTCDataChannel* dataChannel = pair.offererChannel("data");
    auto start = Clock::now();
    for (int m = 0; m < kDataMessages; ++m) {
        // 3,145,728 bytes make 225 pieces: 224 of 14,000 bytes and a last one of 9,728.
        for (std::size_t offset = 0; offset < message.size(); offset += kPieceBytes) {
            gst_webrtc_data_channel_send_string(dataChannel, message.substr(offset, kPieceBytes).c_str());
        }
        data.waitFor((m + 1) * message.size());
    }
    figures.dataMBps = megabytesPerSecond(kDataMessages * message.size(), Clock::now() - start);

    // "terminal": binary frames of a sid byte and up to 14,000 payload bytes.
    GstWebRTCDataChannel* terminalChannel = pair.offererChannel("terminal");
    std::vector<guint8> frame(kPieceBytes + 1, 'x');
    frame[0] = 1;
    start = Clock::now();
    for (std::size_t sent = 0; sent < kTerminalTotalBytes; sent += kPieceBytes) {
        const std::size_t piece = std::min(kPieceBytes, kTerminalTotalBytes - sent);
        // g_bytes_new copies the frame, so the same buffer serves every turn. 32 MiB takes 2,397
        // frames, the last with 10,432 payload bytes.
        GBytes* bytes = g_bytes_new(frame.data(), piece + 1);
        gst_webrtc_data_channel_send_data(terminalChannel, bytes);
        g_bytes_unref(bytes);
    }
    terminal.waitFor(kTerminalTotalBytes);
    figures.terminalMBps = megabytesPerSecond(kTerminalTotalBytes, Clock::now() - start);

    const auto rounds = inputRoundTrips(pair, echoes, kRoundTrips);
    figures.roundTripP50Us = percentileUs(rounds, 0.50);
    figures.roundTripP99Us = percentileUs(rounds, 0.99);
    return figures;
}

std::vector<double> measurePlainInputOneWayMs(int count) {
    // Calling gst_init again after an earlier initialisation has no effect.
    gst_init(nullptr, nullptr);
    PlainWebrtcbinPair pair;
    ByteCounter echoes;
    std::atomic<GstWebRTCDataChannel*> inputEcho{nullptr};
    pair.setOnText([&](GstWebRTCDataChannel* channel, const gchar* text) {
        if (channel == inputEcho.load()) {
            gst_webrtc_data_channel_send_string(channel, text);
        } else {
            echoes.add(1);
        }
    });
    pair.connect({{"input", true, 3}});
    inputEcho = pair.answererChannel("input");
    std::vector<double> oneWay;
    for (const auto round : inputRoundTrips(pair, echoes, count)) {
        // Half a round trip stands for one direction, so 3 ms there and back is listed as 1.5 ms.
        // Results stay in sending order.
        oneWay.push_back(std::chrono::duration<double, std::milli>(round).count() / 2);
    }
    return oneWay;
}

} // namespace zibbench
