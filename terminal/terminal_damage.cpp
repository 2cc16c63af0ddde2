/*
 * Clamps row ranges before recording them as damage, and combines all recorded damage into one
 * emptiness test.
 */
#include "terminal/terminal_damage.h"

#include <algorithm>

namespace zib::terminal {

void TerminalDamage::markRows(int top, int bottom) {
    const int rows = static_cast<int>(_rows.size());
    top = std::max(top, 0);
    bottom = std::min(bottom, rows);
    // With 24 rows, -2 to 30 clamps to 0 to 24 and sets only the flag.
    if (top == 0 && bottom == rows) {
        _whole = true;
    } else if (top < bottom) {
        std::fill(_rows.begin() + top, _rows.begin() + bottom, 1);
    }
}

bool TerminalDamage::isEmpty() const {
    // Lines scrolled off count even when no row is marked.
    return !_whole && _scrolledOff == 0 &&
           std::none_of(_rows.begin(), _rows.end(), [](auto dirty) { return dirty; });
}

} // namespace zib::terminal
