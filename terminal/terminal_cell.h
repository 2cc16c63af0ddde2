#pragma once

#include "terminal/terminal_pen.h"

#include <cstdint>
#include <span>
#include <vector>

namespace zib::terminal {

// One cell of a terminal screen or of its scrollback: the character it shows
// and the pen it was written with. A base character with combining marks is
// kept once in the screen's cluster table and the cell holds its id, so that
// a cell takes sixteen bytes (TerminalScreen::text gives its code points).
struct TerminalCell {
    // Behind the first cell of a wide glyph.
    static constexpr char32_t kCovered = 0xFFFFFFFF;
    // Set in code for the id of a cluster.
    static constexpr char32_t kClusterFlag = 0x80000000;

    // 0 for an erased cell, kCovered, a code point, or kClusterFlag | a
    // cluster id.
    char32_t code = 0;
    TerminalPen pen;

    bool isErased() const { return code == 0; }
    bool isCovered() const { return code == kCovered; }
    bool isCluster() const { return (code & kClusterFlag) != 0 && code != kCovered; }
    std::uint32_t clusterId() const { return code & ~kClusterFlag; }
    // Whether the cell counts as a holder of a cluster or a hyperlink.
    bool holdsReferences() const { return isCluster() || pen.link != 0; }
};

static_assert(sizeof(TerminalCell) == 16);

// A row of cells; screens and the scrollback hold rows by handle.
using TerminalRow = std::vector<TerminalCell>;

// The columns the glyph at column takes: 2 when the cell after it is covered
// by it, 0 for a covered cell, else 1.
inline int cellWidth(std::span<const TerminalCell> row, int column) {
    const auto at = static_cast<std::size_t>(column);
    if (row[at].isCovered()) {
        return 0;
    }
    return at + 1 < row.size() && row[at + 1].isCovered() ? 2 : 1;
}

} // namespace zib::terminal
