#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

// What the WebRTC channel benchmark measures, for our layer and for its
// reference alike, and how it is printed.
namespace zibbench {

inline constexpr std::size_t kDataMessageBytes = 3 * 1024 * 1024;
inline constexpr int kDataMessages = 8;
inline constexpr std::size_t kTerminalBatchBytes = 64 * 1024;
inline constexpr std::size_t kTerminalTotalBytes = 32 * 1024 * 1024;
inline constexpr int kRoundTrips = 1000;
// Payload bytes per SCTP message on "data" and "terminal" (the chunk and
// frame size of the protocol), used by the reference to send the same number
// of messages.
inline constexpr std::size_t kPieceBytes = 14000;

struct ChannelFigures {
    double dataMBps = 0;
    double terminalMBps = 0;
    double roundTripP50Us = 0;
    double roundTripP99Us = 0;
    double channelsOpenMs = 0;
};

inline double megabytesPerSecond(std::size_t bytes, std::chrono::nanoseconds elapsed) {
    return static_cast<double>(bytes) / (1024.0 * 1024.0) / std::chrono::duration<double>(elapsed).count();
}

inline double percentileUs(std::vector<std::chrono::nanoseconds> samples, double fraction) {
    std::sort(samples.begin(), samples.end());
    const auto index = std::min(samples.size() - 1, static_cast<std::size_t>(fraction * samples.size()));
    return std::chrono::duration<double, std::micro>(samples[index]).count();
}

// A 3 MB text of printable characters (the "data" channel carries JSON text).
inline std::string dataMessageText() {
    std::string text(kDataMessageBytes, ' ');
    for (std::size_t i = 0; i < text.size(); ++i) {
        text[i] = static_cast<char>('a' + i % 26);
    }
    return text;
}

} // namespace zibbench
