// Reads the declared size from any bytes. A size is returned exactly when the
// bytes start with the PNG signature and a 13-byte IHDR chunk, and it is the
// big-endian width and height found there, each 1 to 2^31 - 1.

#include "app/terminal/png_header.h"
#include "fuzz_check.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto declared = zib::readPngSize({data, size});
    static const std::uint8_t start[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    const bool wellFormed = size >= 24 && std::memcmp(data, start, sizeof start) == 0;
    const auto side = [&](std::size_t at) {
        return std::uint32_t(data[at]) << 24 | std::uint32_t(data[at + 1]) << 16 | std::uint32_t(data[at + 2]) << 8 |
               data[at + 3];
    };
    const auto valid = [](std::uint32_t s) { return s >= 1 && s <= 0x7FFFFFFF; };
    FUZZ_CHECK(declared.has_value() == (wellFormed && valid(side(16)) && valid(side(20))));
    FUZZ_CHECK(!declared || (declared->width == side(16) && declared->height == side(20)));
    return 0;
}
