/*
 * Turns keysyms into XTEST key events by way of a cached keyboard map. A press first makes sure
 * the map is loaded, then looks the keysym up, falls back on a spare key code and records what it
 * pressed; a release starts from that record. These steps share the map, the spares, the bindings
 * and the held keys: refresh brings the first three back in line with the server, and a key code
 * found in _held is neither rebound nor unbound. Requests go out in order on one connection, so a
 * new binding is in place before the key that uses it.
 */
#include "native/linux/x11_keyboard.h"

#include "native/linux/x11_keysyms.h"
#include "native/linux/xcb_reply.h"

#include <algorithm>
#include <xcb/xtest.h>

namespace zib::native {

X11Keyboard::X11Keyboard(xcb_connection_t* connection)
    : _connection(connection) {}

// Costs a round trip only while _keymap is empty. Methods that dereference _keymap rely on a true
// result from here first.
bool X11Keyboard::refresh() {
    if (_keymap) {
        return true;
    }
    const xcb_setup_t* setup = xcb_get_setup(_connection);
    // xcb gives no setup for a connection in error, so press on a lost display ends here with
    // false.
    if (setup == nullptr || setup->max_keycode < setup->min_keycode) {
        return false;
    }
    const auto count = static_cast<uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    // The server handles this after the mapping changes already sent on the connection, so the
    // answer includes our own bindings.
    XcbReply<xcb_get_keyboard_mapping_reply_t> reply(xcb_get_keyboard_mapping_reply(
        _connection, xcb_get_keyboard_mapping(_connection, setup->min_keycode, count), nullptr));
    if (!reply.get) {
        return false;
    }
    const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(reply.get);
    const int length = xcb_get_keyboard_mapping_keysyms_length(reply.get);
    _keymap.emplace(setup->min_keycode, reply.get->keysyms_per_keycode,
                    std::vector<xcb_keysym_t>(keysyms, keysyms + length));
    // A binding the map no longer shows was changed by another program: that
    // key code is no longer ours to use.
    std::erase_if(_bindings, [this](const Binding& binding) {
        return _keymap->keysym(binding.keycode, 0) != binding.keysym;
    });
    _spares = _keymap->unusedKeycodes();
    // Bound key codes have keysyms in the new map, so unusedKeycodes passes them over; they are
    // still spares and are added back.
    for (const Binding& binding : _bindings) {
        _spares.push_back(binding.keycode);
    }
    return true;
}

std::optional<xcb_keycode_t> X11Keyboard::shiftKeycode() const {
    for (const xcb_keysym_t shift : {kShiftLKeysym, kShiftRKeysym}) {
        // A Shift keysym found only in the shifted column is passed over, because pressing it
        // would itself need Shift.
        if (const auto key = _keymap->find(shift); key && !key->shifted) {
            return key->keycode;
        }
    }
    return std::nullopt;
}

std::optional<X11Keymap::Key> X11Keyboard::keyFor(xcb_keysym_t keysym) const {
    std::optional<X11Keymap::Key> key = _keymap->find(keysym);
    if (key && key->shifted && !shiftKeycode()) {
        // No key holds Shift: a spare key types the keysym unshifted.
        return std::nullopt;
    }
    return key;
}

bool X11Keyboard::wouldReuseSpareKey(xcb_keysym_t keysym) {
    return refresh() && !keyFor(keysym) && !freeSpareKeycode() && !_bindings.empty();
}

bool X11Keyboard::press(xcb_keysym_t keysym) {
    if (!refresh()) {
        return false;
    }
    const std::optional<X11Keymap::Key> key = keyFor(keysym);
    xcb_keycode_t keycode = 0;
    if (key) {
        keycode = key->keycode;
        touch(keycode);
    } else if (const auto spare = spareKeycodeFor(keysym)) {
        keycode = *spare;
    } else {
        return false;
    }
    // Only a key from the map can need Shift; a spare key has its keysym in both columns.
    const std::optional<xcb_keycode_t> shift = key && key->shifted ? shiftKeycode() : std::nullopt;
    const bool addShift = shift && !isHeld(*shift);
    if (addShift) {
        fakeKey(XCB_KEY_PRESS, *shift);
    }
    fakeKey(XCB_KEY_PRESS, keycode);
    // Shift goes up right after the press and never enters _held, so it does not alter the keys
    // that follow.
    if (addShift) {
        fakeKey(XCB_KEY_RELEASE, *shift);
    }
    _held.insert(keysym, keycode);
    return true;
}

void X11Keyboard::release(xcb_keysym_t keysym) {
    if (const auto held = _held.constFind(keysym); held != _held.constEnd()) {
        const xcb_keycode_t keycode = held.value();
        _held.erase(held);
        fakeKey(XCB_KEY_RELEASE, keycode);
        return;
    }
    if (!refresh()) {
        return;
    }
    if (const auto key = _keymap->find(keysym)) {
        fakeKey(XCB_KEY_RELEASE, key->keycode);
    }
}

void X11Keyboard::releaseAll() {
    for (const xcb_keycode_t keycode : std::as_const(_held)) {
        fakeKey(XCB_KEY_RELEASE, keycode);
    }
    _held.clear();
}

void X11Keyboard::restoreSpareKeys() {
    if (!refresh()) {
        // The row width comes from the map, so without one no row can be cleared; forgetting the
        // bindings makes hasSpareBindings false.
        _bindings.clear();
        return;
    }
    const std::vector<xcb_keysym_t> noSymbols(static_cast<std::size_t>(_keymap->keysymsPerKeycode()), 0);
    std::erase_if(_bindings, [&](const Binding& binding) {
        if (isHeld(binding.keycode)) {
            return false;
        }
        xcb_change_keyboard_mapping(_connection, 1, binding.keycode, static_cast<uint8_t>(noSymbols.size()),
                                    noSymbols.data());
        _keymap->clear(binding.keycode);
        return true;
    });
}

std::optional<xcb_keycode_t> X11Keyboard::freeSpareKeycode() const {
    for (const xcb_keycode_t keycode : _spares) {
        // A spare can be held without being bound, when refresh dropped its binding while the key
        // was down, hence both tests.
        if (!isBound(keycode) && !isHeld(keycode)) {
            return keycode;
        }
    }
    return std::nullopt;
}

// Bindings run from least to most recently used, so the first one not held is the oldest. With key
// codes 200 and 201 bound in that order, neither held and no other spare, a new keysym takes 200,
// and bind leaves the order 201, 200.
std::optional<xcb_keycode_t> X11Keyboard::spareKeycodeFor(xcb_keysym_t keysym) {
    std::optional<xcb_keycode_t> keycode = freeSpareKeycode();
    if (!keycode) {
        // Every spare key code is bound: take the one used longest ago.
        const auto unheld = std::find_if(_bindings.begin(), _bindings.end(),
                                         [this](const Binding& binding) { return !isHeld(binding.keycode); });
        if (unheld == _bindings.end()) {
            return std::nullopt;
        }
        keycode = unheld->keycode;
    }
    bind(*keycode, keysym);
    return keycode;
}

void X11Keyboard::bind(xcb_keycode_t keycode, xcb_keysym_t keysym) {
    const std::vector<xcb_keysym_t> row = _keymap->rowFor(keysym);
    xcb_change_keyboard_mapping(_connection, 1, keycode, static_cast<uint8_t>(row.size()), row.data());
    // Making the same change in the copy lets the next lookup find the keysym without reading the
    // map again.
    _keymap->assign(keycode, keysym);
    std::erase_if(_bindings, [keycode](const Binding& binding) { return binding.keycode == keycode; });
    _bindings.push_back({keycode, keysym});
}

void X11Keyboard::touch(xcb_keycode_t keycode) {
    const auto used = std::find_if(_bindings.begin(), _bindings.end(),
                                   [keycode](const Binding& binding) { return binding.keycode == keycode; });
    if (used != _bindings.end()) {
        // Moves the record to the end and keeps the others in order: touching 200 turns 200, 201,
        // 202 into 201, 202, 200.
        std::rotate(used, used + 1, _bindings.end());
    }
}

bool X11Keyboard::isHeld(xcb_keycode_t keycode) const {
    // Searches the values, not the keys: two keysyms can share a key code, as the two columns of
    // one key do.
    return std::find(_held.cbegin(), _held.cend(), keycode) != _held.cend();
}

bool X11Keyboard::isBound(xcb_keycode_t keycode) const {
    return std::any_of(_bindings.begin(), _bindings.end(),
                       [keycode](const Binding& binding) { return binding.keycode == keycode; });
}

void X11Keyboard::fakeKey(uint8_t type, xcb_keycode_t keycode) {
    xcb_test_fake_input(_connection, type, keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
}

} // namespace zib::native
