#pragma once

#include "terminal/cell_extras.h"
#include "terminal/scrollback.h"
#include "terminal/terminal_cell.h"
#include "terminal/terminal_damage.h"
#include "terminal/terminal_pen.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zib::terminal {

// One screen of a terminal, the main or the alternate one: the cells that the
// emulator's state layer puts, moves and erases, with the pen each glyph was
// written with, and the damage a view repaints. Each row is held on its own,
// so scrolling moves row handles instead of copying every cell: a program
// printing lines as fast as it can scrolls the screen once per line, and
// copying the whole screen each time cost far more than interpreting the
// output. The rows form a ring, so that a scroll of the whole screen only
// moves where the ring starts. The main screen keeps the lines that scroll
// off its top in its scrollback, again by handle; the alternate screen keeps
// none.
//
// Clusters and hyperlinks live in the terminal's CellExtras, which must
// outlive the screen; the screen counts its cells as their holders. Owned by
// the terminal engine; main thread only.
class TerminalScreen {
public:
    // Code points one cell holds: a base character and its combining marks.
    static constexpr int kMaxCharsPerCell = 6;
    // The scrollback keeps at most this many cells' worth of lines at the
    // screen's width (32 MiB of cells): the line limit alone would let a
    // wide screen, which a phone may ask for, keep far more.
    static constexpr int kMaxScrollbackCells = 2'000'000;

    // Rows [top, bottom) and columns [left, right).
    struct Rect {
        int top = 0;
        int bottom = 0;
        int left = 0;
        int right = 0;
    };

    TerminalScreen(int rows, int columns, CellExtras& extras, int scrollbackLimit);
    TerminalScreen(const TerminalScreen&) = delete;
    TerminalScreen& operator=(const TerminalScreen&) = delete;

    int rows() const { return static_cast<int>(_rows.size()); }
    int columns() const { return _columns; }

    // Writes one glyph (up to kMaxCharsPerCell code points, fewer end at a 0)
    // at a cell with pen, protected or not; a glyph wider than one cell covers
    // the cells after it. Outside the screen it does nothing. A single
    // character without a link over a cell that holds nothing, the common
    // case, is written here.
    void putGlyph(int row, int column, const std::uint32_t* chars, int width, const TerminalPen& pen,
                  bool isProtected) {
        if (width == 1 && chars[1] == 0 && chars[0] <= kLastCodePoint && pen.link == 0 &&
            static_cast<unsigned>(row) < _rows.size() && static_cast<unsigned>(column) < unsigned(_columns)) {
            TerminalCell& cell = line(row)[static_cast<std::size_t>(column)];
            if (!cell.holdsReferences()) {
                cell.code = chars[0];
                cell.pen = pen;
                cell.pen.isProtected = isProtected;
                _damage.markRow(row);
                return;
            }
        }
        putAnyGlyph(row, column, chars, width, pen, isProtected);
    }

    // Moves the contents of rect by (down, right) cells — positive down moves
    // them up, positive right moves them left, as a scroll does — and erases
    // what is uncovered with pen's colours. Whole rows that leave the top of
    // the screen go into the scrollback.
    void scroll(const Rect& rect, int down, int right, const TerminalPen& pen);
    // Copies src onto dest (same size), overlapping or not.
    void move(const Rect& dest, const Rect& src);
    // Empties the cells of rect, which keep pen's colours and nothing else of
    // it; a selective erase keeps protected cells.
    void erase(const Rect& rect, bool selective, const TerminalPen& pen);

    // Changes the size. When rows are removed and the content would not fit
    // above the cursor's row (-1: no cursor on this screen), the top rows go
    // first, into the scrollback; when rows are added and restoreLines is
    // set, the newest scrollback lines come back above the content. Returns
    // how many rows the content moved down (negative: up).
    int resize(int rows, int columns, int cursorRow, bool restoreLines);
    // Lines the scrollback keeps at most (0 or more); at this width fewer
    // when they would take more than kMaxScrollbackCells.
    void setScrollbackLimit(int lines);

    // What changed since the last takeDamage().
    TerminalDamage& damage() { return _damage; }
    TerminalDamage takeDamage();

    // A screen row's cells; columns() of them.
    std::span<const TerminalCell> row(int row) const;
    int scrollbackSize() const { return _scrollback.size(); }
    int scrollbackLimit() const { return _scrollbackLines; }
    // A scrollback line's cells, 0 the oldest: as many as the screen had
    // columns when the line left it.
    std::span<const TerminalCell> scrollbackRow(int index) const;
    // The code points a cell shows: none for an erased or covered cell. A
    // single code point is viewed inside the cell.
    std::u32string_view text(const TerminalCell& cell) const;
    // The cell's hyperlink, or null.
    const Hyperlink* hyperlink(const TerminalCell& cell) const;

    // One row as text: erased cells are spaces, the cells behind a wide glyph
    // add nothing, and trailing blanks are dropped.
    std::u32string rowText(int row) const;

private:
    static constexpr char32_t kLastCodePoint = 0x10FFFF;

    // A screen row, through the ring.
    TerminalRow& line(int row) {
        std::size_t at = _top + static_cast<std::size_t>(row);
        return _rows[at < _rows.size() ? at : at - _rows.size()];
    }
    const TerminalRow& line(int row) const { return const_cast<TerminalScreen*>(this)->line(row); }
    // Puts the ring's start back at the first row.
    void unwind();
    void putAnyGlyph(int row, int column, const std::uint32_t* chars, int width, const TerminalPen& pen,
                     bool isProtected);
    Rect clipped(Rect rect) const;
    bool isBlank(int row) const;
    char32_t glyphCode(const std::uint32_t* chars);
    void release(const TerminalCell& cell) {
        if (cell.holdsReferences()) {
            _extras.release(cell);
        }
    }
    void releaseRow(const TerminalRow& row);
    // Makes a row columns() wide.
    void fit(TerminalRow& row);
    void pushLines(int count);
    // Gives the scrollback the line limit that suits the width.
    void applyScrollbackLimit();

    CellExtras& _extras;
    std::vector<TerminalRow> _rows;
    // Where the ring of rows starts: _rows[_top] is the top row.
    std::size_t _top = 0;
    int _columns;
    int _scrollbackLines; // as set; the scrollback's own limit may be lower
    Scrollback _scrollback;
    TerminalDamage _damage;
};

} // namespace zib::terminal
