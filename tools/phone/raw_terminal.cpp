/*
 * Switches the terminal to raw mode and back, with _active recording whether there is anything to
 * undo.
 */
#include "tools/phone/raw_terminal.h"

#include "tools/phone/diagnostics_log.h"

#include <initializer_list>
#include <sys/ioctl.h>
#include <unistd.h>

namespace zibphone {

RawTerminal::RawTerminal() {
    if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &_saved) != 0) {
        return;
    }
    termios raw = _saved;
    ::cfmakeraw(&raw);
    // TCSAFLUSH discards input typed but not yet read, so it is not taken as raw keys.
    _active = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) == 0;
    DiagnosticsLog::setTerminalRaw(_active);
}

RawTerminal::~RawTerminal() {
    restore();
}

void RawTerminal::restore() {
    if (_active) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &_saved);
        _active = false;
        DiagnosticsLog::setTerminalRaw(false);
    }
}

RawTerminal::Size RawTerminal::size() {
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO}) {
        winsize ws{};
        // A terminal may report 0 columns or rows; such a size is passed over.
        if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
            return {ws.ws_col, ws.ws_row};
        }
    }
    return kDefaultSize;
}

} // namespace zibphone
