#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace zib::terminal {

// The characters on a terminal's screen: what the emulator's state layer puts,
// moves and erases, kept as text (no colours or attributes). Each row is held
// on its own, so scrolling moves row handles instead of copying every cell of
// the screen: a program printing lines as fast as it can scrolls the screen
// once per line, and copying the whole screen each time cost far more than
// interpreting the output. Depends on nothing but the standard library.
class TerminalScreen {
public:
    // Code points one cell holds: a base character and its combining marks.
    static constexpr int kMaxCharsPerCell = 6;

    // Rows [top, bottom) and columns [left, right).
    struct Rect {
        int top = 0;
        int bottom = 0;
        int left = 0;
        int right = 0;
    };

    TerminalScreen(int rows, int columns);

    int rows() const { return static_cast<int>(_rows.size()); }
    int columns() const { return _columns; }

    // Writes one glyph (up to kMaxCharsPerCell code points, fewer end at a 0)
    // at a cell; a glyph wider than one cell covers the cells after it.
    // Outside the screen it does nothing.
    void putGlyph(int row, int column, const std::uint32_t* chars, int width, bool isProtected);

    // Moves the contents of rect by (down, right) cells — positive down moves
    // them up, positive right moves them left, as a scroll does — and erases
    // what is uncovered.
    void scroll(const Rect& rect, int down, int right);
    // Copies src onto dest (same size), overlapping or not.
    void move(const Rect& dest, const Rect& src);
    // Empties the cells of rect; a selective erase keeps protected cells.
    void erase(const Rect& rect, bool selective);

    // Changes the size. When rows are removed and the content would not fit
    // above the cursor's row, the top rows go first; returns how many rows
    // the content moved up (0 or more).
    int resize(int rows, int columns, int cursorRow);

    // One row as text: erased cells are spaces, the cells behind a wide glyph
    // add nothing, and trailing blanks are dropped.
    std::u32string rowText(int row) const;

private:
    // chars[0] is 0 for an erased cell and kCovered behind a wide glyph.
    struct Cell {
        std::array<std::uint32_t, kMaxCharsPerCell> chars{};
        bool isProtected = false;
    };
    using Row = std::vector<Cell>;
    static constexpr std::uint32_t kCovered = 0xFFFFFFFF;

    Rect clipped(Rect rect) const;
    bool isBlank(int row) const;

    std::vector<Row> _rows;
    int _columns;
};

} // namespace zib::terminal
