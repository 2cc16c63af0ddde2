#pragma once

#include "native/linux/window_system.h"

#include <optional>
#include <xcb/xcb.h>

// Reads the icon a window publishes in _NET_WM_ICON: a list of pictures,
// each its width, its height and then its pixels. The list is walked header
// by header and only the pixels of the picture chosen are fetched, so a
// window cannot make a reader take in more than one picture of at most
// kMaxSide × kMaxSide, whatever sizes its property claims. Used by
// X11WindowSystem on the thread that owns its connection.
namespace zib::native {

class X11WindowIconReader {
public:
    // Pictures larger than this are passed over; the icon is shown at 32 × 32.
    static constexpr std::uint32_t kMaxSide = 256;
    // Headers read at most, one round trip each.
    static constexpr int kMaxPictures = 32;
    // The size wanted: the picture closest to it is chosen.
    static constexpr std::uint32_t kWantedSide = 32;

    X11WindowIconReader(xcb_connection_t* connection, xcb_atom_t iconProperty);

    // The picture closest to kWantedSide square (the larger of two as close);
    // none when the window publishes no usable picture. A header whose
    // pixels run past the end of the property ends the walk.
    std::optional<IconPixels> read(xcb_window_t window) const;

private:
    xcb_connection_t* _connection;
    xcb_atom_t _iconProperty;
};

} // namespace zib::native
