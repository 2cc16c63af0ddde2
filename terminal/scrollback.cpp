#include "terminal/scrollback.h"

#include <algorithm>
#include <utility>

namespace zib::terminal {

namespace {

constexpr std::size_t kCacheLine = 64;

// The line pushed out next was written long ago and has left the caches; the
// screen erases it as soon as it comes back. Fetching it now, while the
// program's next line is interpreted, keeps the erase from waiting on memory.
void prefetch(const TerminalRow& row) {
    const auto* bytes = reinterpret_cast<const char*>(row.data());
    for (std::size_t offset = 0; offset < row.size() * sizeof(TerminalCell); offset += kCacheLine) {
        __builtin_prefetch(bytes + offset, 1);
    }
}

} // namespace

Scrollback::Scrollback(int limit)
    : _limit(std::max(limit, 0)) {}

TerminalRow Scrollback::push(TerminalRow&& row) {
    if (_limit == 0) {
        return std::move(row);
    }
    TerminalRow reused;
    if (size() >= _limit) {
        reused = std::move(_lines.front());
        _lines.pop_front();
        prefetch(_lines.front());
    }
    _lines.push_back(std::move(row));
    return reused;
}

TerminalRow Scrollback::popNewest() {
    TerminalRow row = std::move(_lines.back());
    _lines.pop_back();
    return row;
}

std::vector<TerminalRow> Scrollback::setLimit(int limit) {
    _limit = std::max(limit, 0);
    std::vector<TerminalRow> dropped;
    while (size() > _limit) {
        dropped.push_back(std::move(_lines.front()));
        _lines.pop_front();
    }
    return dropped;
}

} // namespace zib::terminal
