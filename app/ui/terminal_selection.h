#pragma once

#include <QString>
#include <compare>
#include <cstdint>
#include <utility>

namespace zib {

class TerminalViewport;

namespace terminal {
class TerminalScreen;
}

// A cell of a terminal view by line number (TerminalViewport) and column.
struct TerminalPoint {
    std::int64_t line = 0;
    int column = 0;
    auto operator<=>(const TerminalPoint&) const = default;
};

// What the user selected in a terminal view with the pointer: cells from
// where a drag started to where it is, or whole words (a double click) or
// whole lines (a triple click) from the one under the press to the one under
// the pointer. Kept by line number, so that it stays on its text while output
// scrolls. Owned by a terminal view.
class TerminalSelection {
public:
    enum class Unit { cell, word, line };

    // A press at point: by cell nothing is selected until the pointer moves
    // to another cell; by word or line the one under point is.
    void start(TerminalPoint point, Unit unit, const TerminalViewport& lines,
               const terminal::TerminalScreen& screen);
    // The pointer moved to point with the button held.
    void extend(TerminalPoint point, const TerminalViewport& lines, const terminal::TerminalScreen& screen);
    void clear() { _empty = true; }
    bool isEmpty() const { return _empty; }

    // The selected columns [from, to) of a line, from == to when none.
    std::pair<int, int> columns(std::int64_t line, int columnCount) const;
    // The selected text: lines without trailing blanks, joined by "\n".
    QString text(const TerminalViewport& lines, const terminal::TerminalScreen& screen) const;

private:
    void update(const TerminalViewport& lines, const terminal::TerminalScreen& screen);

    Unit _unit = Unit::cell;
    TerminalPoint _anchor;
    TerminalPoint _extent;
    // The selection: from _start to _end, _end's column excluded.
    TerminalPoint _start;
    TerminalPoint _end;
    bool _empty = true;
};

} // namespace zib
