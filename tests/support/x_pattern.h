#pragma once

// The pictures zib_x_pattern_window paints (tests/support/x_pattern_window.cpp)
// and the pixels a test expects of them. Plain C++ so that the xcb program and
// the Qt tests share one table.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zibtest {

struct Rgb {
    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;

    friend constexpr bool operator==(const Rgb&, const Rgb&) = default;
};

// The "bars" picture, left to right: eight bars of equal width in full
// intensities.
inline constexpr std::array<Rgb, 8> kBarColours{{
    {255, 255, 255}, // white
    {255, 255, 0},   // yellow
    {0, 255, 255},   // cyan
    {0, 255, 0},     // green
    {255, 0, 255},   // magenta
    {255, 0, 0},     // red
    {0, 0, 255},     // blue
    {0, 0, 0},       // black
}};

// Which bar column x of a picture width pixels wide lies in. Where the width
// is not a multiple of eight the bars differ by at most one pixel.
constexpr int barIndex(int x, int width) {
    return static_cast<int>(static_cast<int64_t>(x) * 8 / width);
}

constexpr Rgb expectedBarColour(int x, int width) {
    return kBarColours[static_cast<std::size_t>(barIndex(x, width))];
}

// The first column of bar index in a picture width pixels wide (index 8: the
// width itself), so that barIndex(barStart(i, w), w) == i.
constexpr int barStart(int index, int width) {
    return static_cast<int>((static_cast<int64_t>(index) * width + 7) / 8);
}

// Whether each channel of a is within tolerance of b's.
constexpr bool nearColour(Rgb a, Rgb b, int tolerance) {
    auto near = [tolerance](int x, int y) { return (x > y ? x - y : y - x) <= tolerance; };
    return near(a.r, b.r) && near(a.g, b.g) && near(a.b, b.b);
}

// A picture in packed 8-bit RGB rows, as a test reads it back from an X
// server or out of a decoder.
struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels; // height rows of stride() bytes

    int stride() const { return width * 3; }
    Rgb at(int x, int y) const {
        const uint8_t* p = pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride()) +
                           static_cast<std::size_t>(x) * 3;
        return {p[0], p[1], p[2]};
    }
};

} // namespace zibtest
