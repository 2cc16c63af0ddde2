#pragma once

class QKeyEvent;

namespace zib {

namespace terminal {
class TerminalEngine;
}

// Turns a key press in the terminal view into what the program receives,
// through the engine's key encoding: the cursor, editing and function keys
// and the keypad as keys with their modifiers, Alt as the terminal's Meta
// (an Escape before the key), Control combinations by the key pressed
// whatever text the platform made of them, and every other key as its text.
class TerminalKeyMap {
public:
    // Sends the key to the program; false for a key that means nothing to it
    // (a modifier alone, a key without text), which the view leaves to Qt.
    static bool send(const QKeyEvent& event, terminal::TerminalEngine& engine);
};

} // namespace zib
