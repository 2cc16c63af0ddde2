#pragma once

#include "terminal/terminal_cell.h"

#include <QString>
#include <span>
#include <vector>

namespace zib {

namespace terminal {
class TerminalScreen;
}

// A line of terminal cells as text, with where each column's glyph starts in
// it: what selection copies and what link detection searches. Erased cells
// are spaces; the cell behind a wide glyph adds nothing and maps to the
// glyph's text. Made and used by the terminal view's helpers.
class TerminalLineText {
public:
    TerminalLineText(std::span<const terminal::TerminalCell> cells, const terminal::TerminalScreen& screen);

    const QString& text() const { return _text; }
    int columns() const { return static_cast<int>(_starts.size()) - 1; }
    // Where column's glyph starts in text(); columns() gives text()'s length.
    qsizetype start(int column) const { return _starts[static_cast<std::size_t>(column)]; }
    // The column whose glyph holds text()'s character at index.
    int columnAt(qsizetype index) const;
    // Columns [from, to) as text, without trailing blanks.
    QString slice(int from, int to) const;

private:
    QString _text;
    std::vector<qsizetype> _starts;
};

} // namespace zib
