/*
 * Checks that a PNG's size is read from its first 24 bytes, and only if the signature, the header
 * chunk and both sides are valid. Each bad case is a good header with one thing changed.
 */
#include "app/terminal/png_header.h"

#include <gtest/gtest.h>
#include <vector>

using zib::PngSize;
using zib::readPngSize;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes header(std::uint32_t width, std::uint32_t height) {
    Bytes bytes = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    // Both sides are written with the highest byte first: 70,000 becomes 00 01 11 70.
    for (const std::uint32_t side : {width, height}) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            bytes.push_back(static_cast<std::uint8_t>(side >> shift));
        }
    }
    return bytes;
}

// Takes the bytes by value, so the good header stays intact for the other cases.
Bytes with(Bytes bytes, std::size_t at, std::uint8_t value) {
    bytes[at] = value;
    return bytes;
}

TEST(PngHeader, ReadsTheDeclaredSizeOnlyFromAWellFormedHeader) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::optional<PngSize> size;
    };
    // Byte 1 belongs to the signature, 11 is the low byte of the chunk length 13, and 12 starts
    // the chunk type.
    const Bytes good = header(70'000, 3);
    const Case cases[] = {
        {"declared size", good, PngSize{70'000, 3}},
        {"largest side", header(0x7FFFFFFF, 1), PngSize{0x7FFFFFFF, 1}},
        {"side above 2^31 - 1", header(0x80000000, 1), std::nullopt},
        {"zero width", header(0, 5), std::nullopt},
        {"zero height", header(5, 0), std::nullopt},
        {"cut before the height ends", Bytes(good.begin(), good.end() - 1), std::nullopt},
        {"empty", Bytes(), std::nullopt},
        {"signature", with(good, 1, 'p'), std::nullopt},
        {"header length", with(good, 11, 14), std::nullopt},
        {"first chunk not the header", with(good, 12, 'i'), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(readPngSize(c.bytes), c.size) << c.name;
    }
}

} // namespace
