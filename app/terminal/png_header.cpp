/*
 * Matches the first 24 bytes of an image against the fixed start of a PNG and takes the two sides
 * from them. Nothing beyond those bytes is looked at, so a truncated image can still yield a size.
 */
#include "app/terminal/png_header.h"

#include <algorithm>
#include <array>

namespace zib {

namespace {

constexpr std::array<std::uint8_t, 8> kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr std::array<std::uint8_t, 4> kHeaderType = {'I', 'H', 'D', 'R'};
constexpr std::uint32_t kHeaderLength = 13;
constexpr std::uint32_t kMaxSide = 0x7FFFFFFF;
// Signature, chunk length, chunk type, width, height.
constexpr std::size_t kSizeEnd = 8 + 4 + 4 + 4 + 4;

std::uint32_t bigEndian(std::span<const std::uint8_t> bytes, std::size_t at) {
    // The most significant byte comes first: 00 00 01 00 gives 256.
    return std::uint32_t(bytes[at]) << 24 | std::uint32_t(bytes[at + 1]) << 16 | std::uint32_t(bytes[at + 2]) << 8 |
           std::uint32_t(bytes[at + 3]);
}

bool validSide(std::uint32_t side) {
    return side >= 1 && side <= kMaxSide;
}

} // namespace

std::optional<PngSize> readPngSize(std::span<const std::uint8_t> bytes) {
    // The length test has to stay first: the later reads have no bounds checks, and || skips them
    // when fewer than 24 bytes came.
    if (bytes.size() < kSizeEnd || !std::equal(kSignature.begin(), kSignature.end(), bytes.begin()) ||
        bigEndian(bytes, 8) != kHeaderLength || !std::equal(kHeaderType.begin(), kHeaderType.end(), bytes.begin() + 12)) {
        return std::nullopt;
    }
    const PngSize size{bigEndian(bytes, 16), bigEndian(bytes, 20)};
    if (!validSide(size.width) || !validSide(size.height)) {
        return std::nullopt;
    }
    return size;
}

} // namespace zib
