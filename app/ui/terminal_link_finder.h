#pragma once

#include "terminal/terminal_cell.h"

#include <QUrl>
#include <optional>
#include <span>

namespace zib {

namespace terminal {
class TerminalScreen;
}

// Finds the link under a cell of a terminal line: the hyperlink a program put
// on the text (OSC 8), else an http or https address written out in the line.
// Both come from the program's output, so only links a browser or mail
// program may open are returned (http, https, mailto), and written addresses
// are found within a bounded length. Used by the terminal view for
// Control-click and the pointer over links.
class TerminalLinkFinder {
public:
    // Longer written addresses are not taken for links.
    static constexpr int kMaxUrlLength = 2048;

    struct Link {
        QUrl url;
        // The columns [from, to) of the line the link covers.
        int from = 0;
        int to = 0;
    };

    static std::optional<Link> linkAt(std::span<const terminal::TerminalCell> cells, int column,
                                      const terminal::TerminalScreen& screen);
    // Whether a link from a program's output may be opened: a valid http or
    // https address with a host, or a mailto address.
    static bool isOpenable(const QUrl& url);

private:
    static std::optional<Link> hyperlinkAt(std::span<const terminal::TerminalCell> cells, int column,
                                           const terminal::TerminalScreen& screen);
    static std::optional<Link> writtenLinkAt(std::span<const terminal::TerminalCell> cells, int column,
                                             const terminal::TerminalScreen& screen);
};

} // namespace zib
