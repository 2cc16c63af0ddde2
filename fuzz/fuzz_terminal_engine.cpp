// Feeds a program's output to the terminal engine: any bytes, in two pieces
// with a resize between them, on a small grid with a short scrollback. The
// engine must keep its screen consistent: the cursor inside the grid, every
// row as wide as the grid, a cell's text a few valid code points, the
// scrollback within its limit. The link finder, run over the rows, gives only
// openable links inside the line.

#include "app/ui/terminal_link_finder.h"
#include "fuzz_check.h"
#include "terminal/terminal_engine.h"
#include "terminal/terminal_screen.h"

#include <algorithm>

namespace {

using zib::TerminalLinkFinder;
using zib::terminal::TerminalCell;
using zib::terminal::TerminalEngine;
using zib::terminal::TerminalScreen;

constexpr int kScrollbackLines = 20;
// Columns the link finder is asked about on each row: every this many.
constexpr int kLinkColumnStep = 5;

void checkLine(const TerminalScreen& screen, std::span<const TerminalCell> cells) {
    // Only a line with a hyperlink or a colon can hold a link; the finder
    // is asked about the others too seldom to be worth the time.
    bool mayLink = false;
    for (const TerminalCell& cell : cells) {
        const std::u32string_view text = screen.text(cell);
        FUZZ_CHECK(text.size() <= static_cast<std::size_t>(TerminalScreen::kMaxCharsPerCell));
        for (const char32_t code : text) {
            FUZZ_CHECK(code <= 0x10FFFF);
            mayLink = mayLink || code == U':';
        }
        mayLink = screen.hyperlink(cell) != nullptr || mayLink;
    }
    for (int column = 0; mayLink && column < static_cast<int>(cells.size()); column += kLinkColumnStep) {
        if (const auto link = TerminalLinkFinder::linkAt(cells, column, screen)) {
            FUZZ_CHECK(link->from >= 0 && link->from <= column && column < link->to);
            FUZZ_CHECK(link->to <= static_cast<int>(cells.size()));
            FUZZ_CHECK(TerminalLinkFinder::isOpenable(link->url));
        }
    }
}

void checkEngine(const TerminalEngine& engine) {
    const TerminalScreen& screen = engine.screen();
    FUZZ_CHECK(screen.rows() == engine.rows() && screen.columns() == engine.columns());
    const TerminalEngine::Cursor cursor = engine.cursor();
    FUZZ_CHECK(cursor.row >= 0 && cursor.row < engine.rows());
    FUZZ_CHECK(cursor.column >= 0 && cursor.column <= engine.columns());
    for (int row = 0; row < screen.rows(); ++row) {
        const auto cells = screen.row(row);
        FUZZ_CHECK(static_cast<int>(cells.size()) == screen.columns());
        checkLine(screen, cells);
    }
    FUZZ_CHECK(screen.scrollbackSize() <= kScrollbackLines);
    for (int line = 0; line < screen.scrollbackSize(); ++line) {
        checkLine(screen, screen.scrollbackRow(line));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) {
        return 0;
    }
    TerminalEngine engine(kScrollbackLines);
    engine.resize(1 + data[0] % 100, 1 + data[1] % 30);
    const std::size_t split = 4 + (size - 4) * data[2] / 256;
    const auto* output = reinterpret_cast<const char*>(data);
    engine.write(output + 4, split - 4);
    checkEngine(engine);
    (void)engine.takeDamage();
    engine.resize(1 + data[3] % 100, 1 + data[1] / 8);
    engine.write(output + split, size - split);
    checkEngine(engine);
    return 0;
}
