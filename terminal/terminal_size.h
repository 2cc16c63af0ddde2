#pragma once

#include <algorithm>

namespace zib::terminal {

// The largest grid a terminal takes, whoever asks for it (a view, a phone's
// create or resize). A pseudo-terminal's window size holds 16 bits per side
// and the engine keeps a cell of 28 bytes for every position, so a grid from
// outside is bounded before it reaches either: 1000 x 1000 is wider and taller
// than any screen shows in a readable font (an 8K display in an 8-pixel font
// is 960 columns), and its cells fit in 28 MB.
inline constexpr int kMaxTerminalColumns = 1000;
inline constexpr int kMaxTerminalRows = 1000;

constexpr int boundedColumns(int columns) {
    return std::clamp(columns, 1, kMaxTerminalColumns);
}
constexpr int boundedRows(int rows) {
    return std::clamp(rows, 1, kMaxTerminalRows);
}

} // namespace zib::terminal
