/*
 * Answers which link, if any, lies under a given column. linkAt checks the column and then picks
 * one route: a cell whose pen carries a link id goes to hyperlinkAt, which widens the range over
 * neighbours with the same id, and any other cell goes to writtenLinkAt, which searches the line's
 * text and maps the match back to columns. Both routes ask isOpenable before they return a Link,
 * and a marked cell refused there is not searched again as written text.
 */
#include "app/ui/terminal_link_finder.h"

#include "app/ui/terminal_line_text.h"
#include "terminal/terminal_screen.h"

#include <QRegularExpression>

namespace zib {

namespace {

// An address runs to the first blank, quote or angle bracket (one longer than
// the limit is none); punctuation at its end is the sentence's, and a closing
// bracket is the address's only when it has an opening one.
const QRegularExpression& writtenUrl() {
    // The look-ahead is what rejects an overlong address instead of cutting it: wherever the
    // bounded run stops early, another address character follows and the match fails.
    static const QRegularExpression pattern(
        QStringLiteral(R"(\bhttps?://[^\s"'`<>]{1,%1}(?![^\s"'`<>]))").arg(TerminalLinkFinder::kMaxUrlLength),
        QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

qsizetype trimmedLength(QStringView url) {
    qsizetype length = url.size();
    while (length > 0) {
        const QChar last = url[length - 1];
        if (QStringLiteral(".,;:!?").contains(last)) {
            --length;
            continue;
        }
        const QStringView head = url.left(length);
        // Brackets are counted again on each pass because the text shrinks: an address ending in
        // "x_(y)" keeps its bracket, while one ending in "x)." loses the full stop first and then
        // the bracket.
        if ((last == u')' && head.count(u'(') < head.count(u')')) ||
            (last == u']' && head.count(u'[') < head.count(u']'))) {
            --length;
            continue;
        }
        break;
    }
    return length;
}

} // namespace

bool TerminalLinkFinder::isOpenable(const QUrl& url) {
    if (!url.isValid()) {
        return false;
    }
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https")) {
        return !url.host().isEmpty();
    }
    return scheme == QLatin1String("mailto") && !url.path().isEmpty();
}

std::optional<TerminalLinkFinder::Link>
TerminalLinkFinder::linkAt(std::span<const terminal::TerminalCell> cells, int column,
                           const terminal::TerminalScreen& screen) {
    if (column < 0 || static_cast<std::size_t>(column) >= cells.size()) {
        return std::nullopt;
    }
    if (cells[static_cast<std::size_t>(column)].pen.link != 0) {
        return hyperlinkAt(cells, column, screen);
    }
    return writtenLinkAt(cells, column, screen);
}

std::optional<TerminalLinkFinder::Link>
TerminalLinkFinder::hyperlinkAt(std::span<const terminal::TerminalCell> cells, int column,
                                const terminal::TerminalScreen& screen) {
    const std::uint16_t id = cells[static_cast<std::size_t>(column)].pen.link;
    const terminal::Hyperlink* hyperlink = screen.hyperlink(cells[static_cast<std::size_t>(column)]);
    if (!hyperlink) {
        return std::nullopt;
    }
    const QUrl url(QString::fromStdString(hyperlink->uri), QUrl::StrictMode);
    if (!isOpenable(url)) {
        return std::nullopt;
    }
    int from = column;
    while (from > 0 && cells[static_cast<std::size_t>(from - 1)].pen.link == id) {
        --from;
    }
    int to = column + 1;
    while (static_cast<std::size_t>(to) < cells.size() &&
           cells[static_cast<std::size_t>(to)].pen.link == id) {
        ++to;
    }
    return Link{url, from, to};
}

std::optional<TerminalLinkFinder::Link>
TerminalLinkFinder::writtenLinkAt(std::span<const terminal::TerminalCell> cells, int column,
                                  const terminal::TerminalScreen& screen) {
    const TerminalLineText line(cells, screen);
    const qsizetype at = line.start(column);
    auto matches = writtenUrl().globalMatch(line.text());
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        // Matches come in text order, so once one starts past the cell's character no later one
        // can hold it.
        if (match.capturedStart() > at) {
            break;
        }
        const qsizetype length = trimmedLength(match.capturedView());
        // The cell is on punctuation that was trimmed off, so it is not part of the link.
        if (at >= match.capturedStart() + length) {
            continue;
        }
        const QUrl url(match.captured().left(length), QUrl::StrictMode);
        if (!isOpenable(url)) {
            return std::nullopt;
        }
        const int from = line.columnAt(match.capturedStart());
        const int last = line.columnAt(match.capturedStart() + length - 1);
        // The comparison adds 1 when the last glyph is wide: with the glyph in column 7 and its
        // covered cell in column 8, both have the same start and the range ends at 9, not 8.
        return Link{url, from,
                    last + 1 + (last + 1 < line.columns() && line.start(last + 1) == line.start(last))};
    }
    return std::nullopt;
}

} // namespace zib
