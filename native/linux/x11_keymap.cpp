/*
 * Keeps the keyboard map as one flat array, row after row, and searches it in memory. The
 * constructor fixes the shape, so that _keysyms holds exactly _keycodeCount rows of
 * _keysymsPerKeycode entries, and the index computations rest on that. Lookups go through keysym,
 * which checks its bounds, while assign and clear test contains and then write through row.
 */
#include "native/linux/x11_keymap.h"

#include <algorithm>

namespace zib::native {

namespace {

constexpr int kLastKeycode = 255;
constexpr xcb_keysym_t kNoSymbol = 0;
// A row for a spare key names its keysym in the unshifted and the shifted
// column, so that Shift (held by the phone) does not change what it types.
constexpr int kBoundColumns = 2;

} // namespace

X11Keymap::X11Keymap(xcb_keycode_t firstKeycode, int keysymsPerKeycode, std::vector<xcb_keysym_t> keysyms)
    : _firstKeycode(firstKeycode)
    , _keysymsPerKeycode(std::max(keysymsPerKeycode, 0))
    , _keycodeCount(0)
    , _keysyms(std::move(keysyms)) {
    // A width of 0 leaves no rows: contains is then false for every key code, and the division is
    // avoided.
    if (_keysymsPerKeycode > 0) {
        // With 7 columns, 20 keysyms make 2 rows and the resize below drops the last 6. From key
        // code 8 on, at most 255 - 8 + 1 = 248 rows count.
        const int rows = static_cast<int>(_keysyms.size() / static_cast<std::size_t>(_keysymsPerKeycode));
        _keycodeCount = std::min(rows, kLastKeycode - firstKeycode + 1);
    }
    _keysyms.resize(static_cast<std::size_t>(_keycodeCount) * static_cast<std::size_t>(_keysymsPerKeycode));
}

bool X11Keymap::contains(xcb_keycode_t keycode) const {
    return keycode >= _firstKeycode && keycode - _firstKeycode < _keycodeCount;
}

// Callers must have tested contains(keycode) first, as assign and clear do.
xcb_keysym_t* X11Keymap::row(xcb_keycode_t keycode) {
    return _keysyms.data() + static_cast<std::size_t>(keycode - _firstKeycode) * _keysymsPerKeycode;
}

xcb_keysym_t X11Keymap::keysym(xcb_keycode_t keycode, int column) const {
    if (!contains(keycode) || column < 0 || column >= _keysymsPerKeycode) {
        return kNoSymbol;
    }
    return _keysyms[static_cast<std::size_t>(keycode - _firstKeycode) * _keysymsPerKeycode + column];
}

std::optional<X11Keymap::Key> X11Keymap::find(xcb_keysym_t wanted) const {
    // Empty columns hold this value too, so without the test the first blank position would count
    // as a match.
    if (wanted == kNoSymbol) {
        return std::nullopt;
    }
    // Column 0 is searched over all key codes before column 1. A keysym in column 1 of key code 10
    // and column 0 of key code 20 is therefore found at 20, unshifted.
    for (const bool shifted : {false, true}) {
        for (int i = 0; i < _keycodeCount; ++i) {
            const auto keycode = static_cast<xcb_keycode_t>(_firstKeycode + i);
            if (keysym(keycode, shifted ? 1 : 0) == wanted) {
                return Key{keycode, shifted};
            }
        }
    }
    return std::nullopt;
}

std::vector<xcb_keycode_t> X11Keymap::unusedKeycodes() const {
    std::vector<xcb_keycode_t> unused;
    for (int i = 0; i < _keycodeCount; ++i) {
        const auto keycode = static_cast<xcb_keycode_t>(_firstKeycode + i);
        bool empty = true;
        for (int column = 0; column < _keysymsPerKeycode && empty; ++column) {
            empty = keysym(keycode, column) == kNoSymbol;
        }
        if (empty) {
            unused.push_back(keycode);
        }
    }
    return unused;
}

std::vector<xcb_keysym_t> X11Keymap::rowFor(xcb_keysym_t keysym) const {
    std::vector<xcb_keysym_t> bound(static_cast<std::size_t>(std::max(_keysymsPerKeycode, kBoundColumns)),
                                    kNoSymbol);
    std::fill_n(bound.begin(), kBoundColumns, keysym);
    return bound;
}

void X11Keymap::assign(xcb_keycode_t keycode, xcb_keysym_t keysym) {
    if (contains(keycode)) {
        const std::vector<xcb_keysym_t> bound = rowFor(keysym);
        // rowFor gives at least two entries; when the map has one column, only the first is copied
        // and the next row stays intact.
        std::copy_n(bound.begin(), _keysymsPerKeycode, row(keycode));
    }
}

void X11Keymap::clear(xcb_keycode_t keycode) {
    if (contains(keycode)) {
        std::fill_n(row(keycode), _keysymsPerKeycode, kNoSymbol);
    }
}

} // namespace zib::native
