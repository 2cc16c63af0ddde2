#pragma once

#include "terminal/terminal_cell.h"

#include <deque>
#include <vector>

namespace zib::terminal {

// The lines that left the top of a terminal's main screen, oldest first, at
// most limit() of them. Lines are row handles: a line enters without its cells
// being copied, and the line it pushes out comes back for the screen to reuse.
// Owned by the main screen.
class Scrollback {
public:
    explicit Scrollback(int limit);

    int limit() const { return _limit; }
    int size() const { return static_cast<int>(_lines.size()); }
    // 0 is the oldest line, size() - 1 the newest.
    const TerminalRow& line(int index) const { return _lines[static_cast<std::size_t>(index)]; }

    // Keeps row as the newest line. Returns a row to reuse: the oldest line
    // when the scrollback was full (row itself when the limit is 0), else an
    // empty one.
    TerminalRow push(TerminalRow&& row);
    // Takes the newest line back out; size() must be above 0.
    TerminalRow popNewest();
    // Changes the limit (0 or more); returns the oldest lines that no longer fit.
    std::vector<TerminalRow> setLimit(int limit);

private:
    std::deque<TerminalRow> _lines;
    int _limit;
};

} // namespace zib::terminal
