#pragma once

#include "protocol/base64.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// Binary frames of the "terminal" data channel: one byte naming the session
// (its sid) followed by raw terminal bytes, in both directions. Frames carry no
// length or sequence number; consecutive frames of one sid continue each other.
// Shared by the host (sending session output, receiving input) and the phone
// client.
namespace zib::protocol {

// Largest payload of one frame the host sends; with the sid byte a frame is at
// most 14,000 bytes.
inline constexpr std::size_t kMaxTerminalFramePayload = 13'999;

// The sid byte followed by the payload.
Bytes buildTerminalFrame(std::uint8_t sid, std::span<const std::uint8_t> payload);

// Splits payload into frames of at most kMaxTerminalFramePayload payload bytes,
// in order. An empty payload gives one frame holding only the sid.
std::vector<Bytes> splitTerminalFrames(std::uint8_t sid, std::span<const std::uint8_t> payload);

struct TerminalFrame {
    std::uint8_t sid = 0;
    std::span<const std::uint8_t> payload; // a view into the received message
};

// Reads a received frame: none for an empty message (which is ignored),
// otherwise byte 0 is the sid and the rest, possibly empty, the payload.
std::optional<TerminalFrame> parseTerminalFrame(std::span<const std::uint8_t> message);

} // namespace zib::protocol
