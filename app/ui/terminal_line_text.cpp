#include "app/ui/terminal_line_text.h"

#include "terminal/terminal_screen.h"

#include <algorithm>

namespace zib {

TerminalLineText::TerminalLineText(std::span<const terminal::TerminalCell> cells,
                                   const terminal::TerminalScreen& screen) {
    _starts.reserve(cells.size() + 1);
    for (const terminal::TerminalCell& cell : cells) {
        _starts.push_back(_text.size());
        if (cell.isErased()) {
            _text += QLatin1Char(' ');
        } else if (!cell.isCovered()) {
            const std::u32string_view glyph = screen.text(cell);
            _text += QString::fromUcs4(glyph.data(), static_cast<qsizetype>(glyph.size()));
        }
    }
    _starts.push_back(_text.size());
    // The cell behind a wide glyph starts where the glyph does.
    for (std::size_t column = 1; column < cells.size(); ++column) {
        if (cells[column].isCovered()) {
            _starts[column] = _starts[column - 1];
        }
    }
}

int TerminalLineText::columnAt(qsizetype index) const {
    const auto after = std::upper_bound(_starts.begin(), _starts.end() - 1, index);
    int column = std::max(0, static_cast<int>(after - _starts.begin()) - 1);
    while (column > 0 && start(column - 1) == start(column)) {
        --column; // the wide glyph's own column, not the one it covers
    }
    return column;
}

QString TerminalLineText::slice(int from, int to) const {
    from = std::clamp(from, 0, columns());
    to = std::clamp(to, from, columns());
    // A slice ending on the first half of a wide glyph takes all of it.
    qsizetype end = start(to);
    if (to < columns() && to > from && start(to) == start(to - 1)) {
        end = start(to + 1);
    }
    QString text = _text.mid(start(from), end - start(from));
    while (text.endsWith(QLatin1Char(' '))) {
        text.chop(1);
    }
    return text;
}

} // namespace zib
