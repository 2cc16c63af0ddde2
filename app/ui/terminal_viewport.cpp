/*
 * Maps stable line numbers to screen and scrollback rows from two counters: the lines scrolled off
 * so far and the view's offset above the screen.
 */
#include "app/ui/terminal_viewport.h"

#include "terminal/terminal_engine.h"

#include <algorithm>

namespace zib {

void TerminalViewport::linesScrolledOff(std::int64_t count) {
    _scrolledOff += count;
    // At offset 5, 3 new lines make it 8 and the same lines stay in view, up to maxOffset(); at 0
    // the view follows the output.
    if (_offset > 0) {
        _offset = static_cast<int>(std::min<std::int64_t>(_offset + count, maxOffset()));
    }
}

int TerminalViewport::maxOffset() const {
    return _engine.screen().scrollbackSize();
}

std::int64_t TerminalViewport::firstLine() const {
    return _scrolledOff - _engine.screen().scrollbackSize();
}

std::int64_t TerminalViewport::lastLine() const {
    return _scrolledOff + _engine.screen().rows() - 1;
}

std::span<const terminal::TerminalCell> TerminalViewport::cells(std::int64_t line) const {
    const terminal::TerminalScreen& screen = _engine.screen();
    if (line >= _scrolledOff) {
        return line <= lastLine() ? screen.row(static_cast<int>(line - _scrolledOff))
                                  : std::span<const terminal::TerminalCell>();
    }
    const std::int64_t index = line - firstLine();
    return index >= 0 ? screen.scrollbackRow(static_cast<int>(index))
                      : std::span<const terminal::TerminalCell>();
}

bool TerminalViewport::scrollBy(int lines) {
    // The 64-bit sum cannot overflow before the clamp.
    const auto offset =
        static_cast<int>(std::clamp<std::int64_t>(std::int64_t{_offset} + lines, 0, maxOffset()));
    if (offset == _offset) {
        return false;
    }
    _offset = offset;
    return true;
}

} // namespace zib
