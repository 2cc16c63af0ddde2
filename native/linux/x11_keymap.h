#pragma once

#include <optional>
#include <vector>
#include <xcb/xproto.h>

// A copy of the X server's core keyboard map: the keysyms of each key code
// in the server's columns (column 0 without modifiers, column 1 with Shift).
// Answers which key types a keysym and which key codes type nothing at all.
// Built from a GetKeyboardMapping reply, whose sizes it bounds; its owner
// (X11Keyboard) records the changes it makes itself with assign and clear.

namespace zib::native {

class X11Keymap {
public:
    struct Key {
        xcb_keycode_t keycode = 0;
        bool shifted = false; // the keysym is in column 1: Shift must be held
    };

    // keysyms holds keysymsPerKeycode entries for each key code from
    // firstKeycode on; a partial last row and rows past the last key code
    // (255) are left out.
    X11Keymap(xcb_keycode_t firstKeycode, int keysymsPerKeycode, std::vector<xcb_keysym_t> keysyms);

    // The key that types keysym: an unshifted one when there is one, else a
    // shifted one; the lowest key code of those.
    std::optional<Key> find(xcb_keysym_t keysym) const;
    // The keysym in column of keycode; 0 (NoSymbol) outside the map.
    xcb_keysym_t keysym(xcb_keycode_t keycode, int column) const;
    // The key codes without any keysym, lowest first.
    std::vector<xcb_keycode_t> unusedKeycodes() const;

    int keysymsPerKeycode() const { return _keysymsPerKeycode; }
    // The row that makes keycode type keysym with and without Shift.
    std::vector<xcb_keysym_t> rowFor(xcb_keysym_t keysym) const;

    // Records that keycode now has the row rowFor(keysym), or no keysyms.
    void assign(xcb_keycode_t keycode, xcb_keysym_t keysym);
    void clear(xcb_keycode_t keycode);

private:
    bool contains(xcb_keycode_t keycode) const;
    xcb_keysym_t* row(xcb_keycode_t keycode);

    xcb_keycode_t _firstKeycode;
    int _keysymsPerKeycode;
    int _keycodeCount;
    std::vector<xcb_keysym_t> _keysyms;
};

} // namespace zib::native
