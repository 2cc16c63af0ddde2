/*
 * Puts the sid byte in front of copied terminal bytes, chunk by chunk for long output, and takes
 * it off again without copying.
 */
#include "protocol/terminal_frame.h"

#include <algorithm>

namespace zib::protocol {

Bytes buildTerminalFrame(std::uint8_t sid, std::span<const std::uint8_t> payload) {
    Bytes frame;
    frame.reserve(payload.size() + 1);
    frame.push_back(sid);
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

std::vector<Bytes> splitTerminalFrames(std::uint8_t sid, std::span<const std::uint8_t> payload) {
    // The loop below would give no frame at all for an empty payload.
    if (payload.empty()) {
        return {Bytes{sid}};
    }
    std::vector<Bytes> frames;
    // Rounds up: 14,000 bytes give 27,998 / 13,999 = 2 frames, the second with one payload byte.
    frames.reserve((payload.size() + kMaxTerminalFramePayload - 1) / kMaxTerminalFramePayload);
    for (std::size_t i = 0; i < payload.size(); i += kMaxTerminalFramePayload) {
        const std::size_t end = std::min(i + kMaxTerminalFramePayload, payload.size());
        frames.push_back(buildTerminalFrame(sid, payload.subspan(i, end - i)));
    }
    return frames;
}

std::optional<TerminalFrame> parseTerminalFrame(std::span<const std::uint8_t> message) {
    if (message.empty()) {
        return std::nullopt;
    }
    return TerminalFrame{message[0], message.subspan(1)};
}

} // namespace zib::protocol
