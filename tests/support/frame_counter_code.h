#pragma once

// A number painted into a picture so that a test can tell which picture a
// decoded video frame shows: zib_x_pattern_window's "counter N" draws bit i of
// N as a square block at the top of the screen (white for 1, black for 0),
// and decodeFrameCounter() reads it back from a frame that may have been
// scaled and lossily compressed on the way.

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace zibtest {

inline constexpr int kFrameCounterBits = 20;
inline constexpr int kFrameCounterBlockSize = 64; // pixels of the source picture
inline constexpr int kFrameCounterMax = (1 << kFrameCounterBits) - 1;
// The source picture needs at least this size to hold the code.
inline constexpr int kFrameCounterWidth = kFrameCounterBits * kFrameCounterBlockSize;
inline constexpr int kFrameCounterHeight = kFrameCounterBlockSize;

// Reads the number from a packed RGB picture (3 bytes a pixel, rows stride
// bytes apart). sourceWidth and sourceHeight are the size of the screen the
// picture was taken of when it has been scaled since (0: the picture's own).
// Each bit is the mean luma of the middle 16x16 source pixels of its block,
// 1 above 128. Returns -1 when the picture cannot hold the code or a block is
// too close to grey to tell (a frame caught between two numbers, or smeared
// by the encoder), so that a test never mistakes such a frame for another
// number.
inline int decodeFrameCounter(const uint8_t* rgb, int width, int height, int stride, int sourceWidth = 0,
                              int sourceHeight = 0) {
    constexpr double kThreshold = 128.0;
    constexpr double kUncertain = 48.0; // means within this of the threshold are no answer
    constexpr int kSample = 16;
    if (sourceWidth <= 0) {
        sourceWidth = width;
    }
    if (sourceHeight <= 0) {
        sourceHeight = height;
    }
    if (rgb == nullptr || width <= 0 || height <= 0 || stride < width * 3 ||
        sourceWidth < kFrameCounterWidth || sourceHeight < kFrameCounterHeight) {
        return -1;
    }
    const double scaleX = static_cast<double>(width) / sourceWidth;
    const double scaleY = static_cast<double>(height) / sourceHeight;
    // The sampled span [from, to) of picture pixels for the source span
    // centred on centre: at least one pixel, and never past the picture.
    auto span = [](double centre, double scale, int limit, int& from, int& to) {
        from = static_cast<int>(std::lround((centre - kSample / 2.0) * scale));
        to = static_cast<int>(std::lround((centre + kSample / 2.0) * scale));
        if (to <= from) {
            to = from + 1;
        }
        if (from < 0) {
            from = 0;
        }
        if (to > limit) {
            to = limit;
        }
        return from < to;
    };

    int y0 = 0;
    int y1 = 0;
    if (!span(kFrameCounterBlockSize / 2.0, scaleY, height, y0, y1)) {
        return -1;
    }
    int value = 0;
    for (int bit = 0; bit < kFrameCounterBits; ++bit) {
        int x0 = 0;
        int x1 = 0;
        if (!span(bit * kFrameCounterBlockSize + kFrameCounterBlockSize / 2.0, scaleX, width, x0, x1)) {
            return -1;
        }
        double sum = 0;
        for (int y = y0; y < y1; ++y) {
            const uint8_t* row = rgb + static_cast<std::ptrdiff_t>(y) * stride;
            for (int x = x0; x < x1; ++x) {
                const uint8_t* p = row + x * 3;
                sum += 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
            }
        }
        const double luma = sum / ((y1 - y0) * (x1 - x0));
        if (std::fabs(luma - kThreshold) < kUncertain) {
            return -1;
        }
        if (luma > kThreshold) {
            value |= 1 << bit;
        }
    }
    return value;
}

} // namespace zibtest
