/*
 * Counts a cell in or out as holder of its cluster and link ids; link 0 means none and would index
 * before the table's start.
 */
#include "terminal/cell_extras.h"

namespace zib::terminal {

void CellExtras::retain(const TerminalCell& cell) {
    if (cell.isCluster()) {
        clusters.retain(cell.clusterId());
    }
    if (cell.pen.link != 0) {
        links.retain(cell.pen.link);
    }
}

void CellExtras::release(const TerminalCell& cell) {
    if (cell.isCluster()) {
        clusters.release(cell.clusterId());
    }
    if (cell.pen.link != 0) {
        links.release(cell.pen.link);
    }
}

} // namespace zib::terminal
