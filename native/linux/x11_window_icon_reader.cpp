/*
 * Picks one picture out of a window's icon property, where pictures lie one after another, each a
 * width, a height and then its 32-bit pixels. The walk goes from header to header, fetching 8
 * bytes each time, and remembers the best picture by its position. Pixels are fetched once, after
 * the walk, so pictures passed over cost no transfer.
 */
#include "native/linux/x11_window_icon_reader.h"

#include "native/linux/x11_property.h"

#include <cstdlib>

namespace zib::native {

namespace {

constexpr std::uint64_t kPixelBytes = 4;
constexpr std::uint64_t kHeaderBytes = 8; // width and height
// Offsets are asked for as 32-bit byte counts.
constexpr std::uint64_t kMaxOffset = 0xFFFF'FFFF;

struct Picture {
    std::uint64_t offset = 0; // of the first pixel, in bytes
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

std::uint64_t distanceFromWanted(const Picture& picture) {
    const auto distance = [](std::uint32_t side) {
        return side > X11WindowIconReader::kWantedSide ? side - X11WindowIconReader::kWantedSide
                                                       : X11WindowIconReader::kWantedSide - side;
    };
    return std::uint64_t{distance(picture.width)} + distance(picture.height);
}

bool isCloser(const Picture& candidate, const std::optional<Picture>& best) {
    if (!best) {
        return true;
    }
    const std::uint64_t a = distanceFromWanted(candidate);
    const std::uint64_t b = distanceFromWanted(*best);
    // On equal distance the larger area wins: were the wanted side 64, 48 by 48 and 80 by 80 would
    // both be 32 away, and 80 by 80 would be taken.
    return a < b || (a == b && std::uint64_t{candidate.width} * candidate.height >
                                   std::uint64_t{best->width} * best->height);
}

} // namespace

X11WindowIconReader::X11WindowIconReader(xcb_connection_t* connection, xcb_atom_t iconProperty)
    : _connection(connection)
    , _iconProperty(iconProperty) {}

std::optional<IconPixels> X11WindowIconReader::read(xcb_window_t window) const {
    std::optional<Picture> best;
    std::uint64_t offset = 0;
    // Every turn waits for a reply, so kMaxPictures also bounds the round trips.
    for (int i = 0; i < kMaxPictures && offset + kHeaderBytes <= kMaxOffset; ++i) {
        const X11Property header(_connection,
                                 X11Property::request(_connection, window, _iconProperty, kHeaderBytes,
                                                      static_cast<std::uint32_t>(offset)));
        const std::vector<std::uint32_t> size = header.items();
        // A missing property and an offset at the end of the value both give fewer than two items.
        if (header.type() != XCB_ATOM_CARDINAL || size.size() < 2) {
            break;
        }
        const Picture picture{offset + kHeaderBytes, size[0], size[1]};
        const std::uint64_t pixelBytes = std::uint64_t{picture.width} * picture.height * kPixelBytes;
        // With such a size the start of the next picture is unknown, so the walk ends and keeps
        // the best found so far.
        if (pixelBytes == 0 || pixelBytes > header.bytesAfter()) {
            break;
        }
        // A picture over kMaxSide is not chosen, but the walk still steps past it.
        if (picture.width <= kMaxSide && picture.height <= kMaxSide && isCloser(picture, best)) {
            best = picture;
        }
        // This picture ends the value, so another header request would find nothing.
        if (pixelBytes == header.bytesAfter()) {
            break;
        }
        // A 16 by 16 picture at offset 0 has its pixels at 8 and takes 1024 bytes, so the next
        // header is at 1032.
        offset = picture.offset + pixelBytes;
    }
    if (!best) {
        return std::nullopt;
    }
    // Both sides passed the kMaxSide test, which is what limits this 32-bit product.
    const std::uint32_t count = best->width * best->height;
    const X11Property pixels(_connection,
                             X11Property::request(_connection, window, _iconProperty,
                                                  static_cast<std::uint32_t>(count * kPixelBytes),
                                                  static_cast<std::uint32_t>(best->offset)));
    std::vector<std::uint32_t> argb = pixels.items();
    // The property may have changed between the reads.
    if (pixels.type() != XCB_ATOM_CARDINAL || argb.size() != count) {
        return std::nullopt;
    }
    return IconPixels{static_cast<int>(best->width), static_cast<int>(best->height), std::move(argb)};
}

} // namespace zib::native
