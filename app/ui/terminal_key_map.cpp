/*
 * Turns a key press into one kind of call on the terminal engine, and returns false when the press
 * is left to others. send tries the cases in a fixed order: the Meta key, the keypad table, the
 * general table, Control with a printable key, then the event's text. The order matters, since a
 * key can fit several of them.
 */
#include "app/ui/terminal_key_map.h"

#include "terminal/terminal_engine.h"

#include <QKeyEvent>
#include <optional>

namespace zib {

namespace {

using terminal::TerminalKey;

struct KeyEntry {
    int qtKey;
    TerminalKey key;
};

// Qt reports Shift+Tab as Key_Backtab, so it maps to tab as well; the Shift modifier sent along
// tells the two apart.
constexpr KeyEntry kKeys[] = {
    {Qt::Key_Return, TerminalKey::enter},
    {Qt::Key_Enter, TerminalKey::enter},
    {Qt::Key_Tab, TerminalKey::tab},
    {Qt::Key_Backtab, TerminalKey::tab},
    {Qt::Key_Backspace, TerminalKey::backspace},
    {Qt::Key_Escape, TerminalKey::escape},
    {Qt::Key_Up, TerminalKey::up},
    {Qt::Key_Down, TerminalKey::down},
    {Qt::Key_Left, TerminalKey::left},
    {Qt::Key_Right, TerminalKey::right},
    {Qt::Key_Insert, TerminalKey::insert},
    {Qt::Key_Delete, TerminalKey::del},
    {Qt::Key_Home, TerminalKey::home},
    {Qt::Key_End, TerminalKey::end},
    {Qt::Key_PageUp, TerminalKey::pageUp},
    {Qt::Key_PageDown, TerminalKey::pageDown},
    {Qt::Key_F1, TerminalKey::f1},
    {Qt::Key_F2, TerminalKey::f2},
    {Qt::Key_F3, TerminalKey::f3},
    {Qt::Key_F4, TerminalKey::f4},
    {Qt::Key_F5, TerminalKey::f5},
    {Qt::Key_F6, TerminalKey::f6},
    {Qt::Key_F7, TerminalKey::f7},
    {Qt::Key_F8, TerminalKey::f8},
    {Qt::Key_F9, TerminalKey::f9},
    {Qt::Key_F10, TerminalKey::f10},
    {Qt::Key_F11, TerminalKey::f11},
    {Qt::Key_F12, TerminalKey::f12},
};

// The keypad's own keys, as Qt reports them with the keypad modifier.
constexpr KeyEntry kKeypadKeys[] = {
    {Qt::Key_0, TerminalKey::keypad0},
    {Qt::Key_1, TerminalKey::keypad1},
    {Qt::Key_2, TerminalKey::keypad2},
    {Qt::Key_3, TerminalKey::keypad3},
    {Qt::Key_4, TerminalKey::keypad4},
    {Qt::Key_5, TerminalKey::keypad5},
    {Qt::Key_6, TerminalKey::keypad6},
    {Qt::Key_7, TerminalKey::keypad7},
    {Qt::Key_8, TerminalKey::keypad8},
    {Qt::Key_9, TerminalKey::keypad9},
    {Qt::Key_Asterisk, TerminalKey::keypadMultiply},
    {Qt::Key_Plus, TerminalKey::keypadPlus},
    {Qt::Key_Comma, TerminalKey::keypadComma},
    {Qt::Key_Minus, TerminalKey::keypadMinus},
    {Qt::Key_Period, TerminalKey::keypadPeriod},
    {Qt::Key_Slash, TerminalKey::keypadDivide},
    {Qt::Key_Enter, TerminalKey::keypadEnter},
    {Qt::Key_Equal, TerminalKey::keypadEqual},
};

// An empty result lets the caller go on to the next table.
std::optional<TerminalKey> lookUp(const auto& table, int qtKey) {
    for (const KeyEntry& entry : table) {
        if (entry.qtKey == qtKey) {
            return entry.key;
        }
    }
    return std::nullopt;
}

// Looks at the first UTF-16 unit only: empty text, codes below 0x20 and 0x7F (delete) are not
// typed text.
bool isControlText(const QString& text) {
    return text.isEmpty() || text.front().unicode() < 0x20 || text.front().unicode() == 0x7F;
}

} // namespace

bool TerminalKeyMap::send(const QKeyEvent& event, terminal::TerminalEngine& engine) {
    const Qt::KeyboardModifiers held = event.modifiers();
    if (held & Qt::MetaModifier) {
        return false; // the desktop's own key
    }
    const terminal::TerminalModifiers modifiers{
        .shift = (held & Qt::ShiftModifier) != 0,
        .alt = (held & Qt::AltModifier) != 0,
        .control = (held & Qt::ControlModifier) != 0,
    };
    const int key = event.key();
    std::optional<TerminalKey> terminalKey;
    // Key_Enter is in both tables, so the keypad's must be searched first to yield keypadEnter.
    // Keypad keys missing from it, such as Home with Num Lock off, fall through to the general
    // table.
    if (held & Qt::KeypadModifier) {
        terminalKey = lookUp(kKeypadKeys, key);
    }
    if (!terminalKey) {
        terminalKey = lookUp(kKeys, key);
    }
    if (terminalKey) {
        engine.sendKey(*terminalKey, modifiers);
        return true;
    }
    // In this range Qt's key codes equal ASCII, with letters in upper case. Control+C arrives as
    // 0x43 and is sent as 'c', 0x63, with control set; Shift is told by the modifiers, not by the
    // letter's case.
    if (modifiers.control && key >= Qt::Key_Space && key <= Qt::Key_AsciiTilde) {
        // The key, not the text: the platform's text for a Control
        // combination is its own control code, or none.
        const char32_t character =
            key >= Qt::Key_A && key <= Qt::Key_Z ? char32_t(key - Qt::Key_A + 'a') : char32_t(key);
        engine.sendCharacter(character, modifiers);
        return true;
    }
    const QString text = event.text();
    // Pressing Shift or another modifier alone ends here, as it has no text.
    if (isControlText(text)) {
        return false;
    }
    if (modifiers.alt) {
        // sendText is given no modifiers, so text typed with Alt goes character by character with
        // them. toUcs4 joins surrogate pairs, so a character beyond the basic plane is sent once,
        // not as two halves.
        for (const char32_t character : text.toUcs4()) {
            engine.sendCharacter(character, modifiers);
        }
        return true;
    }
    // Shift is already part of the text here: Shift+A arrives as "A".
    engine.sendText(text);
    return true;
}

} // namespace zib
