#include "app/ui/terminal_selection.h"

#include "app/ui/terminal_line_text.h"
#include "app/ui/terminal_viewport.h"

#include <QStringList>
#include <algorithm>

namespace zib {

namespace {

// Characters that belong to a word besides letters and digits, so that a
// double click takes a whole path, address or option.
const QString kWordPunctuation = QStringLiteral("_-./~:@%+#?&=!$*,");

enum class CharacterClass { blank, word, other };

CharacterClass classOf(const QString& text, qsizetype index) {
    if (index >= text.size() || text[index].isSpace()) {
        return CharacterClass::blank;
    }
    const QChar c = text[index];
    return c.isLetterOrNumber() || c.isMark() || c.isSurrogate() || kWordPunctuation.contains(c)
               ? CharacterClass::word
               : CharacterClass::other;
}

// The columns [from, to) of the word, blank run or run of other characters
// at column.
std::pair<int, int> wordAt(const TerminalLineText& line, int column) {
    if (line.columns() == 0) {
        return {0, 0};
    }
    column = std::clamp(column, 0, line.columns() - 1);
    const CharacterClass kind = classOf(line.text(), line.start(column));
    int from = column;
    while (from > 0 && classOf(line.text(), line.start(from - 1)) == kind) {
        --from;
    }
    int to = column + 1;
    while (to < line.columns() && classOf(line.text(), line.start(to)) == kind) {
        ++to;
    }
    return {from, to};
}

} // namespace

void TerminalSelection::start(TerminalPoint point, Unit unit, const TerminalViewport& lines,
                              const terminal::TerminalScreen& screen) {
    _unit = unit;
    _anchor = _extent = point;
    _empty = unit == Unit::cell;
    if (!_empty) {
        update(lines, screen);
    }
}

void TerminalSelection::extend(TerminalPoint point, const TerminalViewport& lines,
                               const terminal::TerminalScreen& screen) {
    _extent = point;
    _empty = _unit == Unit::cell && _anchor == _extent;
    if (!_empty) {
        update(lines, screen);
    }
}

void TerminalSelection::update(const TerminalViewport& lines, const terminal::TerminalScreen& screen) {
    const TerminalPoint first = std::min(_anchor, _extent);
    const TerminalPoint last = std::max(_anchor, _extent);
    const TerminalLineText firstLine(lines.cells(first.line), screen);
    const TerminalLineText lastLine(lines.cells(last.line), screen);
    switch (_unit) {
    case Unit::cell:
        _start = first;
        _end = {last.line, last.column + 1};
        break;
    case Unit::word:
        _start = {first.line, wordAt(firstLine, first.column).first};
        _end = {last.line, wordAt(lastLine, last.column).second};
        break;
    case Unit::line:
        _start = {first.line, 0};
        _end = {last.line, lastLine.columns()};
        break;
    }
    // A wide glyph is selected whole.
    if (_start.column > 0 && _start.column < firstLine.columns() &&
        firstLine.start(_start.column) == firstLine.start(_start.column - 1)) {
        --_start.column;
    }
    if (_end.column > 0 && _end.column < lastLine.columns() &&
        lastLine.start(_end.column) == lastLine.start(_end.column - 1)) {
        ++_end.column;
    }
}

std::pair<int, int> TerminalSelection::columns(std::int64_t line, int columnCount) const {
    if (_empty || line < _start.line || line > _end.line) {
        return {0, 0};
    }
    const int from = line == _start.line ? std::min(_start.column, columnCount) : 0;
    const int to = line == _end.line ? std::min(_end.column, columnCount) : columnCount;
    return {from, std::max(from, to)};
}

QString TerminalSelection::text(const TerminalViewport& lines, const terminal::TerminalScreen& screen) const {
    if (_empty) {
        return {};
    }
    QStringList text;
    for (std::int64_t line = _start.line; line <= _end.line; ++line) {
        const TerminalLineText row(lines.cells(line), screen);
        const auto [from, to] = columns(line, row.columns());
        text << row.slice(from, to);
    }
    return text.join(QLatin1Char('\n'));
}

} // namespace zib
