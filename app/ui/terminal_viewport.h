#pragma once

#include "terminal/terminal_cell.h"

#include <cstdint>
#include <span>

namespace zib {

namespace terminal {
class TerminalEngine;
}

// Which lines a terminal view shows, and a number for every line that stays
// the same while output scrolls it up into the scrollback, so that a
// selection or a scrolled-back view keeps to its lines. Lines are numbered in
// the order they were written: the screen's top row is screenTop(), the lines
// above it are the scrollback's, as far back as it keeps them. Scrolled back,
// the view shows the lines scrollOffset() above the screen's. Owned by a
// terminal view, which tells it of the lines each damage scrolled off.
class TerminalViewport {
public:
    explicit TerminalViewport(const terminal::TerminalEngine& engine)
        : _engine(engine) {}

    // Lines entered the scrollback (TerminalDamage::scrolledOff); a view
    // scrolled back keeps showing the same lines while they are kept.
    void linesScrolledOff(std::int64_t count);

    std::int64_t screenTop() const { return _scrolledOff; }
    // The oldest line still kept: in the alternate screen, its top row.
    std::int64_t firstLine() const;
    // The screen's bottom row.
    std::int64_t lastLine() const;
    // A line's cells; none once it is no longer kept.
    std::span<const terminal::TerminalCell> cells(std::int64_t line) const;

    int scrollOffset() const { return _offset; }
    // Scrolls back (positive) or towards the screen (negative), within the
    // scrollback; whether the view moved.
    bool scrollBy(int lines);
    bool scrollToBottom() { return scrollBy(-_offset); }

    // The line a view row shows.
    std::int64_t lineAt(int viewRow) const { return _scrolledOff - _offset + viewRow; }
    // The view row showing a line (negative or past the last row when the
    // line is not shown).
    std::int64_t viewRowOf(std::int64_t line) const { return line - lineAt(0); }

private:
    int maxOffset() const;

    const terminal::TerminalEngine& _engine;
    std::int64_t _scrolledOff = 0;
    int _offset = 0;
};

} // namespace zib
