#include "terminal/terminal_screen.h"

#include <algorithm>
#include <cstdlib>

namespace zib::terminal {

TerminalScreen::TerminalScreen(int rows, int columns)
    : _rows(static_cast<std::size_t>(std::max(rows, 1)), Row(static_cast<std::size_t>(std::max(columns, 1))))
    , _columns(std::max(columns, 1)) {}

TerminalScreen::Rect TerminalScreen::clipped(Rect rect) const {
    rect.top = std::max(rect.top, 0);
    rect.left = std::max(rect.left, 0);
    rect.bottom = std::min(rect.bottom, rows());
    rect.right = std::min(rect.right, _columns);
    return rect;
}

void TerminalScreen::putGlyph(int row, int column, const std::uint32_t* chars, int width, bool isProtected) {
    if (row < 0 || row >= rows() || column < 0 || column >= _columns) {
        return;
    }
    Row& cells = _rows[static_cast<std::size_t>(row)];
    Cell& cell = cells[static_cast<std::size_t>(column)];
    int i = 0;
    for (; i < kMaxCharsPerCell && chars[i] != 0; ++i) {
        cell.chars[static_cast<std::size_t>(i)] = chars[i];
    }
    if (i < kMaxCharsPerCell) {
        cell.chars[static_cast<std::size_t>(i)] = 0;
    }
    cell.isProtected = isProtected;
    for (int covered = column + 1; covered < column + width && covered < _columns; ++covered) {
        cells[static_cast<std::size_t>(covered)].chars[0] = kCovered;
    }
}

void TerminalScreen::scroll(const Rect& area, int down, int right) {
    const Rect rect = clipped(area);
    const int height = rect.bottom - rect.top;
    const int width = rect.right - rect.left;
    if (height <= 0 || width <= 0) {
        return;
    }
    if (std::abs(down) >= height || std::abs(right) >= width) {
        erase(rect, false);
        return;
    }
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
        // Whole rows: turn the row handles round; the rows that come round
        // are the uncovered ones and get erased below.
        const auto first = _rows.begin() + rect.top;
        const auto last = _rows.begin() + rect.bottom;
        std::rotate(first, down > 0 ? first + down : last + down, last);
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
    erase(uncovered, false);
}

void TerminalScreen::move(const Rect& dest, const Rect& src) {
    const int height = std::min(dest.bottom - dest.top, src.bottom - src.top);
    const int width = std::min(dest.right - dest.left, src.right - src.left);
    if (height <= 0 || width <= 0 || dest.top < 0 || src.top < 0 || dest.left < 0 || src.left < 0 ||
        dest.top + height > rows() || src.top + height > rows() || dest.left + width > _columns ||
        src.left + width > _columns) {
        return;
    }
    // Rows in the order that never overwrites a row before it is read.
    const bool upwards = dest.top <= src.top;
    for (int i = 0; i < height; ++i) {
        const int offset = upwards ? i : height - 1 - i;
        const Row& from = _rows[static_cast<std::size_t>(src.top + offset)];
        Row& to = _rows[static_cast<std::size_t>(dest.top + offset)];
        const auto begin = from.begin() + src.left;
        const auto end = begin + width;
        if (dest.left <= src.left) {
            std::copy(begin, end, to.begin() + dest.left);
        } else {
            std::copy_backward(begin, end, to.begin() + dest.left + width);
        }
    }
}

void TerminalScreen::erase(const Rect& area, bool selective) {
    const Rect rect = clipped(area);
    for (int row = rect.top; row < rect.bottom; ++row) {
        Row& cells = _rows[static_cast<std::size_t>(row)];
        for (int column = rect.left; column < rect.right; ++column) {
            Cell& cell = cells[static_cast<std::size_t>(column)];
            if (!(selective && cell.isProtected)) {
                cell = Cell{};
            }
        }
    }
}

bool TerminalScreen::isBlank(int row) const {
    const Row& cells = _rows[static_cast<std::size_t>(row)];
    return std::all_of(cells.begin(), cells.end(), [](const Cell& cell) { return cell.chars[0] == 0; });
}

int TerminalScreen::resize(int newRows, int newColumns, int cursorRow) {
    newRows = std::max(newRows, 1);
    newColumns = std::max(newColumns, 1);
    int movedUp = 0;
    if (newRows < rows()) {
        // The lowest row that must stay: the last one with content or the cursor's.
        int keep = rows() - 1;
        while (keep >= newRows && isBlank(keep) && keep != cursorRow) {
            --keep;
        }
        movedUp = std::max(keep + 1 - newRows, 0);
        _rows.erase(_rows.begin(), _rows.begin() + movedUp);
    }
    _rows.resize(static_cast<std::size_t>(newRows), Row(static_cast<std::size_t>(newColumns)));
    for (Row& cells : _rows) {
        cells.resize(static_cast<std::size_t>(newColumns));
    }
    _columns = newColumns;
    return movedUp;
}

std::u32string TerminalScreen::rowText(int row) const {
    std::u32string text;
    if (row < 0 || row >= rows()) {
        return text;
    }
    std::size_t blanks = 0;
    for (const Cell& cell : _rows[static_cast<std::size_t>(row)]) {
        if (cell.chars[0] == 0) {
            ++blanks;
        } else if (cell.chars[0] != kCovered) {
            text.append(blanks, U' ');
            blanks = 0;
            for (std::uint32_t c : cell.chars) {
                if (c == 0) {
                    break;
                }
                text.push_back(static_cast<char32_t>(c));
            }
        }
    }
    while (!text.empty() && text.back() == U' ') {
        text.pop_back();
    }
    return text;
}

} // namespace zib::terminal
