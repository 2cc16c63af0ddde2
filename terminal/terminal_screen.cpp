/*
 * Holds a terminal's visible rows as a ring of row handles and shifts, clears and resizes them,
 * passing rows that leave at the top to the scrollback. Row numbers go through line(), which adds
 * _top and wraps, so code that works on _rows by iterator has to call unwind() first. Cells with a
 * cluster or a link count as holders in the shared CellExtras, so a cell is released before it is
 * overwritten and retained when it is copied. Writes end in _damage, which a view collects with
 * takeDamage().
 */
#include "terminal/terminal_screen.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace zib::terminal {

namespace {

constexpr char32_t kReplacementCharacter = 0xFFFD;

// An erased cell: the colours of the pen that erased it, no other style.
TerminalCell blankCell(const TerminalPen& pen) {
    return TerminalCell{0, TerminalPen{.foreground = pen.foreground, .background = pen.background}};
}

} // namespace

// Sizes below 1 become 1, so the grid has at least one cell and the division by _columns is
// defined. The scrollback's limit is computed from _columns and _scrollbackLines, which must
// therefore stay declared before it. At 80 columns the cell budget allows 2,000,000 / 80 = 25,000
// lines, at 1000 columns 2,000.
TerminalScreen::TerminalScreen(int rows, int columns, CellExtras& extras, int scrollbackLimit)
    : _extras(extras)
    , _rows(static_cast<std::size_t>(std::max(rows, 1)),
            TerminalRow(static_cast<std::size_t>(std::max(columns, 1))))
    , _columns(std::max(columns, 1))
    , _scrollbackLines(std::max(scrollbackLimit, 0))
    , _scrollback(std::min(_scrollbackLines, kMaxScrollbackCells / _columns))
    , _damage(this->rows()) {}

// The result can be empty or inverted: rows 30 to 40 on a screen of 24 become top 30, bottom 24.
// Callers have to treat bottom <= top as nothing to do.
TerminalScreen::Rect TerminalScreen::clipped(Rect rect) const {
    rect.top = std::max(rect.top, 0);
    rect.left = std::max(rect.left, 0);
    rect.bottom = std::min(rect.bottom, rows());
    rect.right = std::min(rect.right, _columns);
    return rect;
}

// Turns the code points of a glyph into the value a cell stores. The first one counts even when it
// is 0; the rest end at a 0 or at kMaxCharsPerCell. So {0x65, 0x301, 0} has count 2 and becomes a
// cluster, while {0x65, 0} is stored directly. The cluster acquired here is held by the cell that
// takes the returned code, so a caller must store it or release it.
char32_t TerminalScreen::glyphCode(const std::uint32_t* chars) {
    const auto valid = [](std::uint32_t c) {
        return c <= kLastCodePoint ? char32_t(c) : kReplacementCharacter;
    };
    int count = 1;
    while (count < kMaxCharsPerCell && chars[count] != 0) {
        ++count;
    }
    if (count == 1) {
        return valid(chars[0]);
    }
    std::u32string cluster(static_cast<std::size_t>(count), U'\0');
    std::transform(chars, chars + count, cluster.begin(), valid);
    const std::uint32_t id = _extras.clusters.acquire(cluster);
    // An id of 0 means that no cluster was obtained; the cell then shows the base character
    // without its marks.
    return id != 0 ? TerminalCell::kClusterFlag | id : cluster[0];
}

// Makes _rows[i] row i again without changing what the screen shows. With five rows and _top 3,
// the stored order 3, 4, 0, 1, 2 becomes 3 at the front, and _top returns to 0.
void TerminalScreen::unwind() {
    std::rotate(_rows.begin(), _rows.begin() + static_cast<std::ptrdiff_t>(_top), _rows.end());
    _top = 0;
}

// The general path behind putGlyph, for wide glyphs, clusters, links, invalid code points and
// cells that hold references.
void TerminalScreen::putAnyGlyph(int row, int column, const std::uint32_t* chars, int width,
                                 const TerminalPen& pen, bool isProtected) {
    if (row < 0 || row >= rows() || column < 0 || column >= _columns) {
        return;
    }
    TerminalRow& cells = line(row);
    // A wide glyph is cut at the right edge: width 2 at column 79 of 80 fills one cell.
    const int end = std::min(column + std::max(width, 1), _columns);
    for (int i = column; i < end; ++i) {
        TerminalCell& cell = cells[static_cast<std::size_t>(i)];
        release(cell);
        cell.code = i == column ? glyphCode(chars) : TerminalCell::kCovered;
        cell.pen = pen;
        cell.pen.isProtected = isProtected;
        // The covered cells carry the same pen, so each of them counts as a holder of the link and
        // is released separately later.
        if (pen.link != 0) {
            _extras.links.retain(pen.link);
        }
    }
    _damage.markRow(row);
}

// Swaps the top count rows for rows the scrollback hands back. The caller checks that the
// scrollback has a limit above 0. The rows handed back may have another width and old contents;
// fit() corrects the width, but clearing or releasing the remaining cells is left to the caller.
void TerminalScreen::pushLines(int count) {
    for (int i = 0; i < count; ++i) {
        TerminalRow& row = line(i);
        row = _scrollback.push(std::move(row));
        fit(row);
    }
    _damage.addScrolledOff(count);
}

void TerminalScreen::scroll(const Rect& area, int down, int right, const TerminalPen& pen) {
    const Rect rect = clipped(area);
    const int height = rect.bottom - rect.top;
    const int width = rect.right - rect.left;
    if (height <= 0 || width <= 0) {
        return;
    }
    if (std::abs(down) >= height || std::abs(right) >= width) {
        erase(rect, false, pen);
        return;
    }
    // From here on both shifts are smaller than the area. For rows 0 to 24, down 3 uncovers rows
    // 21 to 24 and down -3 uncovers rows 0 to 3.
    Rect uncovered = rect;
    if (down > 0) {
        uncovered.top = rect.bottom - down;
    } else if (down < 0) {
        uncovered.bottom = rect.top - down;
    }
    if (right > 0) {
        uncovered.left = rect.right - right;
    } else if (right < 0) {
        uncovered.right = rect.left - right;
    }
    if (right == 0 && rect.left == 0 && rect.right == _columns) {
        // Whole rows: lines leaving the top of the screen go into the
        // scrollback and the rows it hands back take their place; then the
        // row handles turn round, which for the whole screen only moves the
        // ring's start. The rows that come round are the uncovered ones and
        // get erased below.
        if (down > 0 && rect.top == 0 && _scrollback.limit() > 0) {
            // This has to come before the ring turns, while line(0) is still the row that leaves.
            pushLines(down);
        }
        if (height == rows()) {
            // Adding height keeps the sum from going negative before the modulo. With 24 rows,
            // _top 0 and down -1 the start becomes 23; with _top 23 and down 1 it becomes 0.
            _top = (_top + static_cast<std::size_t>(down + height)) % _rows.size();
        } else {
            // The rotation below needs the area's rows next to each other in _rows, which the ring
            // does not promise.
            unwind();
            const auto first = _rows.begin() + rect.top;
            const auto last = _rows.begin() + rect.bottom;
            std::rotate(first, down > 0 ? first + down : last + down, last);
        }
    } else {
        Rect src = rect;
        Rect dest = rect;
        if (down >= 0) {
            src.top += down;
            dest.bottom -= down;
        } else {
            src.bottom += down;
            dest.top -= down;
        }
        if (right >= 0) {
            src.left += right;
            dest.right -= right;
        } else {
            src.right += right;
            dest.left -= right;
        }
        move(dest, src);
    }
    // Besides blanking, this releases what the rows that came round still hold, so it must follow
    // the rotation or the move.
    erase(uncovered, false, pen);
    _damage.markRows(rect.top, rect.bottom);
}

// Unlike scroll and erase, this does not clip: a rectangle that reaches outside the screen leaves
// everything as it was. If the sizes differ, the smaller height and width count.
void TerminalScreen::move(const Rect& dest, const Rect& src) {
    const int height = std::min(dest.bottom - dest.top, src.bottom - src.top);
    const int width = std::min(dest.right - dest.left, src.right - src.left);
    if (height <= 0 || width <= 0 || dest.top < 0 || src.top < 0 || dest.left < 0 || src.left < 0 ||
        dest.top + height > rows() || src.top + height > rows() || dest.left + width > _columns ||
        src.left + width > _columns) {
        return;
    }
    const auto cellsOf = [&](const Rect& rect, int offset) {
        const auto begin = line(rect.top + offset).begin() + rect.left;
        return std::pair{begin, begin + width};
    };
    // The copies hold what they show: the source cells gain a holder before
    // the destination cells lose theirs, so that nothing both hold is dropped.
    for (int offset = 0; offset < height; ++offset) {
        const auto [begin, end] = cellsOf(src, offset);
        std::for_each(begin, end, [&](const TerminalCell& cell) {
            if (cell.holdsReferences()) {
                _extras.retain(cell);
            }
        });
    }
    for (int offset = 0; offset < height; ++offset) {
        const auto [begin, end] = cellsOf(dest, offset);
        std::for_each(begin, end, [&](const TerminalCell& cell) { release(cell); });
    }
    // Rows in the order that never overwrites a row before it is read.
    const bool upwards = dest.top <= src.top;
    for (int i = 0; i < height; ++i) {
        const int offset = upwards ? i : height - 1 - i;
        const auto [begin, end] = cellsOf(src, offset);
        const auto to = cellsOf(dest, offset).first;
        // Within a row the direction matters when both rectangles share it. Moving columns 0 to 8
        // onto 2 to 10 from the left would overwrite column 2 before it is read, so that case
        // copies from the right.
        if (dest.left <= src.left) {
            std::copy(begin, end, to);
        } else {
            std::copy_backward(begin, end, to + width);
        }
    }
    _damage.markRows(dest.top, dest.top + height);
}

void TerminalScreen::erase(const Rect& area, bool selective, const TerminalPen& pen) {
    const Rect rect = clipped(area);
    const TerminalCell blank = blankCell(pen);
    for (int row = rect.top; row < rect.bottom; ++row) {
        const auto begin = line(row).begin() + rect.left;
        // A right edge below the left one gives an empty range instead of one that runs backwards.
        const auto end = line(row).begin() + std::max(rect.right, rect.left);
        if (selective) {
            // Protection is decided cell by cell, so the release and the write stay together here
            // instead of using the fill.
            for (auto cell = begin; cell != end; ++cell) {
                if (!cell->pen.isProtected) {
                    release(*cell);
                    *cell = blank;
                }
            }
            continue;
        }
        // Most rows hold no cluster or link: one pass that only reads tells,
        // and the fill can then go in wide stores.
        std::uint32_t held = 0;
        for (auto cell = begin; cell != end; ++cell) {
            held |= (cell->code & TerminalCell::kClusterFlag) | cell->pen.link;
        }
        if (held != 0) {
            std::for_each(begin, end, [&](const TerminalCell& cell) { release(cell); });
        }
        std::fill(begin, end, blank);
    }
    _damage.markRows(rect.top, rect.bottom);
}

bool TerminalScreen::isBlank(int row) const {
    const TerminalRow& cells = line(row);
    return std::all_of(cells.begin(), cells.end(), [](const TerminalCell& cell) { return cell.isErased(); });
}

void TerminalScreen::releaseRow(const TerminalRow& row) {
    for (const TerminalCell& cell : row) {
        release(cell);
    }
}

// Cells beyond the width are released before resize() destroys them, otherwise their clusters and
// links would stay counted. Cells added on the right are default ones.
void TerminalScreen::fit(TerminalRow& row) {
    for (std::size_t column = static_cast<std::size_t>(_columns); column < row.size(); ++column) {
        release(row[column]);
    }
    row.resize(static_cast<std::size_t>(_columns));
}

int TerminalScreen::resize(int newRows, int newColumns, int cursorRow, bool restoreLines) {
    newRows = std::max(newRows, 1);
    newColumns = std::max(newColumns, 1);
    // The code below erases and inserts at the front of _rows and takes it for the top of the
    // screen.
    unwind();
    int movedDown = 0;
    if (newRows < rows()) {
        // The lowest row that must stay: the last one with content or the cursor's.
        int keep = rows() - 1;
        // Blank rows below the content and the cursor are given up first. From 24 to 20 rows with
        // the cursor in row 22 and blank rows below it, keep is 22 and three rows leave at the
        // top; with content and cursor no lower than row 9, keep stops at 19 and none leave.
        while (keep >= newRows && isBlank(keep) && keep != cursorRow) {
            --keep;
        }
        const int leaving = std::max(keep + 1 - newRows, 0);
        if (_scrollback.limit() > 0) {
            pushLines(leaving);
        }
        // After a push these are the rows the scrollback handed back; without a scrollback they
        // are the old top rows, whose contents end here.
        std::for_each(_rows.begin(), _rows.begin() + leaving,
                      [&](const TerminalRow& row) { releaseRow(row); });
        _rows.erase(_rows.begin(), _rows.begin() + leaving);
        std::for_each(_rows.begin() + newRows, _rows.end(), [&](const TerminalRow& row) { releaseRow(row); });
        _rows.resize(static_cast<std::size_t>(newRows));
        movedDown = -leaving;
    }
    // The scrollback limit and fit() both read _columns, so it changes before either runs.
    _columns = newColumns;
    applyScrollbackLimit();
    for (TerminalRow& row : _rows) {
        fit(row);
    }
    while (restoreLines && rows() < newRows && _scrollback.size() > 0) {
        // The newest line comes off first and goes in at the front, so older lines end up above
        // newer ones. It may date from another width, hence fit().
        TerminalRow restored = _scrollback.popNewest();
        fit(restored);
        _rows.insert(_rows.begin(), std::move(restored));
        ++movedDown;
    }
    _rows.resize(static_cast<std::size_t>(newRows), TerminalRow(static_cast<std::size_t>(_columns)));
    // The new damage starts from nothing, so the count of lines scrolled off, including those
    // pushed above, is carried over for the view.
    const std::int64_t scrolledOff = _damage.scrolledOff();
    _damage = TerminalDamage(newRows);
    _damage.markAll();
    _damage.addScrolledOff(scrolledOff);
    return movedDown;
}

// The wish is stored uncut, so a narrower screen can use more of it later: 10,000 lines are held
// to 5,000 at 400 columns and allowed in full at 100.
void TerminalScreen::setScrollbackLimit(int lines) {
    _scrollbackLines = std::max(lines, 0);
    applyScrollbackLimit();
}

void TerminalScreen::applyScrollbackLimit() {
    // Rows dropped by a lower limit come back from setLimit() so that their cells can give up
    // their references here.
    for (const TerminalRow& row :
         _scrollback.setLimit(std::min(_scrollbackLines, kMaxScrollbackCells / _columns))) {
        releaseRow(row);
    }
}

TerminalDamage TerminalScreen::takeDamage() {
    return std::exchange(_damage, TerminalDamage(rows()));
}

// The row number is not checked. The span views the row's own cells, so it should not be kept
// across a scroll or a resize.
std::span<const TerminalCell> TerminalScreen::row(int row) const {
    return line(row);
}

std::span<const TerminalCell> TerminalScreen::scrollbackRow(int index) const {
    return _scrollback.line(index);
}

std::u32string_view TerminalScreen::text(const TerminalCell& cell) const {
    if (cell.isErased() || cell.isCovered()) {
        return {};
    }
    if (cell.isCluster()) {
        return _extras.clusters.value(cell.clusterId());
    }
    return {&cell.code, 1};
}

const Hyperlink* TerminalScreen::hyperlink(const TerminalCell& cell) const {
    return cell.pen.link != 0 ? &_extras.links.value(cell.pen.link) : nullptr;
}

std::u32string TerminalScreen::rowText(int row) const {
    std::u32string text;
    if (row < 0 || row >= rows()) {
        return text;
    }
    // Erased cells are only counted and become spaces once a glyph follows: a, two erased cells, b
    // and one erased cell give "a  b". The loop at the end then removes spaces that were
    // themselves written as glyphs.
    std::size_t blanks = 0;
    for (const TerminalCell& cell : line(row)) {
        if (cell.isErased()) {
            ++blanks;
        } else if (!cell.isCovered()) {
            text.append(blanks, U' ');
            blanks = 0;
            text.append(this->text(cell));
        }
    }
    while (!text.empty() && text.back() == U' ') {
        text.pop_back();
    }
    return text;
}

} // namespace zib::terminal
