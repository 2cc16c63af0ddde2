#pragma once

#include <termios.h>

namespace zibphone {

// Puts standard input, when it is a terminal, into raw mode for the lifetime
// of this object and restores the settings it found on every way out of
// scope. Used by zib-phone shell. Does nothing when stdin is not a terminal.
// While raw, library diagnostics stay off the terminal (DiagnosticsLog).
class RawTerminal {
public:
    struct Size {
        int cols;
        int rows;
    };
    static constexpr Size kDefaultSize{80, 24};

    RawTerminal();
    ~RawTerminal();
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;

    bool active() const { return _active; }
    // Restores the saved settings now (the destructor then does nothing).
    void restore();

    // The user's terminal size (stdin, else stdout), or kDefaultSize.
    static Size size();

private:
    termios _saved{};
    bool _active = false;
};

} // namespace zibphone
