#pragma once

#include "terminal/hyperlink.h"
#include "terminal/interned_table.h"
#include "terminal/terminal_cell.h"

#include <string>

namespace zib::terminal {

// What cells hold by id instead of inline: base characters with their
// combining marks, and hyperlinks. One per terminal, shared by its two screens
// and the scrollback; every cell holding an id (and the engine's pen, for its
// link) counts as a holder. When a table is full, new clusters keep only their
// base character and new links are not recorded.
struct CellExtras {
    static constexpr std::size_t kMaxClusters = 8192;
    static constexpr std::size_t kMaxLinks = 2048;
    static_assert(kMaxLinks <= 0xFFFF, "link ids are kept in 16 bits");

    InternedTable<std::u32string> clusters{kMaxClusters};
    InternedTable<Hyperlink, HyperlinkHash> links{kMaxLinks};

    void retain(const TerminalCell& cell);
    void release(const TerminalCell& cell);
};

} // namespace zib::terminal
