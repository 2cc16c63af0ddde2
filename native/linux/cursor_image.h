#pragma once

#include <QByteArray>
#include <cstdint>
#include <optional>
#include <vector>

// One picture of the system cursor as the display server hands it out: its
// size, its hot spot and its pixels, row by row, as 32-bit ARGB with the
// colour premultiplied by alpha. The cursor monitor hashes it to see a change
// and encodes it as PNG to report one. Any thread.
namespace zib::native {

struct CursorImage {
    int width = 0;
    int height = 0;
    int hotSpotX = 0;
    int hotSpotY = 0;
    std::vector<std::uint32_t> pixels; // width * height premultiplied ARGB

    // FNV-1a (64-bit) over the size, the hot spot and the pixels: the same
    // cursor gives the same value in every process.
    std::uint64_t hash() const;
    // The picture as PNG with straight (not premultiplied) alpha; nullopt
    // when the size does not match the pixels or encoding fails.
    std::optional<QByteArray> pngData() const;
};

// The straight-alpha ARGB of a premultiplied pixel: each colour channel
// divided by alpha and rounded, at most 255 (a server may send a channel
// above its alpha); fully transparent pixels become transparent black.
std::uint32_t unpremultiplied(std::uint32_t premultipliedArgb);

} // namespace zib::native
