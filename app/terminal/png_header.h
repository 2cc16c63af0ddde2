#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace zib {

// The pixel size a PNG declares in its header, read without decoding
// anything, so that an image too large to decode can be refused first. Plain
// C++ (no Qt), so that the fuzz tree can build it; any thread.
struct PngSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    bool operator==(const PngSize&) const = default;
};

// The size in the IHDR chunk, which a PNG must carry first, right after the
// signature, with 13 bytes of data; none when the bytes do not start that way
// or a side is 0 or above 2^31 - 1 (PNG's own limits).
std::optional<PngSize> readPngSize(std::span<const std::uint8_t> bytes);

} // namespace zib
