#pragma once

#include "native/linux/x11_keymap.h"

#include <QHash>
#include <optional>
#include <vector>
#include <xcb/xcb.h>

// Types keysyms on one X connection through XTEST. A keysym is typed with
// the key the keyboard map gives for it, with Shift held around the press
// when it is in the shifted column and Shift is not held already. A keysym
// that no key types is bound to a spare key code (one the map leaves without
// keysyms) and stays bound while it is used, so that programs that look the
// key up after it arrived still find it; restoreSpareKeys puts the spare key
// codes that are not held back to no keysyms. When every spare key code is
// bound, the one used longest ago is bound anew (wouldReuseSpareKey tells
// beforehand); when every one is held, such a keysym cannot be typed.
//
// Remembers which key code each held keysym pressed, so that its release
// matches even when the map changed in between. Owned and called by
// X11InputPoster on the main thread; the caller flushes the connection.
namespace zib::native {

class X11Keyboard {
public:
    explicit X11Keyboard(xcb_connection_t* connection);

    // Presses the key for keysym; false when no key code can type it.
    bool press(xcb_keysym_t keysym);
    // Releases the key code that press(keysym) pressed, or else the key that
    // types keysym.
    void release(xcb_keysym_t keysym);
    // Releases every key press() pressed.
    void releaseAll();

    bool hasSpareBindings() const { return !_bindings.empty(); }
    // Whether pressing keysym now would bind a spare key code that types
    // another keysym.
    bool wouldReuseSpareKey(xcb_keysym_t keysym);
    // Unbinds the spare key codes whose keys are not held.
    void restoreSpareKeys();
    // The server's keyboard map changed (MappingNotify): read it again
    // before the next key.
    void keymapChanged() { _keymap.reset(); }

private:
    struct Binding {
        xcb_keycode_t keycode;
        xcb_keysym_t keysym;
    };

    bool refresh();
    // The key that types keysym as the map is; nullopt when a spare key must.
    std::optional<X11Keymap::Key> keyFor(xcb_keysym_t keysym) const;
    std::optional<xcb_keycode_t> shiftKeycode() const;
    std::optional<xcb_keycode_t> freeSpareKeycode() const;
    std::optional<xcb_keycode_t> spareKeycodeFor(xcb_keysym_t keysym);
    void bind(xcb_keycode_t keycode, xcb_keysym_t keysym);
    void touch(xcb_keycode_t keycode);
    bool isHeld(xcb_keycode_t keycode) const;
    bool isBound(xcb_keycode_t keycode) const;
    void fakeKey(uint8_t type, xcb_keycode_t keycode);

    xcb_connection_t* _connection;
    std::optional<X11Keymap> _keymap;         // empty until read and after a MappingNotify
    std::vector<xcb_keycode_t> _spares;       // key codes without keysyms of their own
    std::vector<Binding> _bindings;           // spare key codes bound, least recently used first
    QHash<xcb_keysym_t, xcb_keycode_t> _held; // keysym -> the key code its press pressed
};

} // namespace zib::native
