#pragma once

#include <cstdint>
#include <vector>

namespace zib::terminal {

// What changed on a screen since a view last took it: the rows whose cells
// or cursor changed, or the whole screen (a scroll of every row, a resize, a
// switch between the main and the alternate screen), and how many lines went
// into the scrollback meanwhile, so that a view showing older lines can keep
// them in place. Marking a row is one store: it happens for every glyph.
class TerminalDamage {
public:
    explicit TerminalDamage(int rows = 0)
        : _rows(static_cast<std::size_t>(rows > 0 ? rows : 0), 0) {}

    void markRow(int row) {
        if (row >= 0 && static_cast<std::size_t>(row) < _rows.size()) {
            _rows[static_cast<std::size_t>(row)] = 1;
        }
    }
    // Rows [top, bottom); all of them marks the whole screen.
    void markRows(int top, int bottom);
    void markAll() { _whole = true; }
    void addScrolledOff(std::int64_t lines) { _scrolledOff += lines; }

    bool isEmpty() const;
    bool isWholeScreen() const { return _whole; }
    bool isRowDirty(int row) const {
        return _whole || (row >= 0 && static_cast<std::size_t>(row) < _rows.size() &&
                          _rows[static_cast<std::size_t>(row)]);
    }
    // Lines that entered the scrollback.
    std::int64_t scrolledOff() const { return _scrolledOff; }

private:
    std::vector<std::uint8_t> _rows;
    bool _whole = false;
    std::int64_t _scrolledOff = 0;
};

} // namespace zib::terminal
