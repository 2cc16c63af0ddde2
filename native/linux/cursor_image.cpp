/*
 * Turns a premultiplied cursor picture into a hash that tells pictures apart and into a PNG. The
 * hash runs over the pixels as received, while pngData converts each one to straight alpha on its
 * way into a QImage. Nothing is cached, so each call does the whole work again.
 */
#include "native/linux/cursor_image.h"

#include <QBuffer>
#include <QImage>
#include <algorithm>

namespace zib::native {

namespace {

constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;
constexpr std::uint32_t kChannelMax = 0xFF;

// Feeds the four bytes of value, lowest first, into an FNV-1a hash.
void mix(std::uint64_t& hash, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        hash ^= (value >> shift) & kChannelMax;
        hash *= kFnvPrime;
    }
}

// Adding alpha / 2 before the division rounds to nearest: channel 64 at alpha 128 gives (16320 +
// 64) / 128 = 128. Channel 200 at alpha 100 gives 510 and is cut to 255. Alpha must not be 0.
std::uint32_t unpremultipliedChannel(std::uint32_t channel, std::uint32_t alpha) {
    return std::min(kChannelMax, (channel * kChannelMax + alpha / 2) / alpha);
}

} // namespace

std::uint32_t unpremultiplied(std::uint32_t argb) {
    const std::uint32_t alpha = argb >> 24;
    if (alpha == 0) {
        return 0;
    }
    if (alpha == kChannelMax) {
        return argb;
    }
    const std::uint32_t red = unpremultipliedChannel((argb >> 16) & kChannelMax, alpha);
    const std::uint32_t green = unpremultipliedChannel((argb >> 8) & kChannelMax, alpha);
    const std::uint32_t blue = unpremultipliedChannel(argb & kChannelMax, alpha);
    return (alpha << 24) | (red << 16) | (green << 8) | blue;
}

std::uint64_t CursorImage::hash() const {
    std::uint64_t hash = kFnvOffsetBasis;
    for (const int field : {width, height, hotSpotX, hotSpotY}) {
        mix(hash, static_cast<std::uint32_t>(field));
    }
    for (const std::uint32_t pixel : pixels) {
        mix(hash, pixel);
    }
    return hash;
}

std::optional<QByteArray> CursorImage::pngData() const {
    // The cast comes before the multiplication, so the product is not computed in int, where large
    // sizes could overflow.
    if (width <= 0 || height <= 0 || pixels.size() != static_cast<std::size_t>(width) * height) {
        return std::nullopt;
    }
    // Format_ARGB32 is Qt's straight-alpha format, so premultiplied pixels copied in unchanged
    // would come out too dark.
    QImage image(width, height, QImage::Format_ARGB32);
    for (int row = 0; row < height; ++row) {
        auto* line = reinterpret_cast<std::uint32_t*>(image.scanLine(row));
        const auto first = pixels.begin() + static_cast<std::ptrdiff_t>(row) * width;
        std::transform(first, first + width, line, unpremultiplied);
    }
    QByteArray png;
    QBuffer buffer(&png);
    if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG")) {
        return std::nullopt;
    }
    return png;
}

} // namespace zib::native
