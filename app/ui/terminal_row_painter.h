#pragma once

#include "app/ui/terminal_font.h"
#include "app/ui/terminal_palette.h"
#include "terminal/terminal_cell.h"

#include <QColor>
#include <QGlyphRun>
#include <QPoint>
#include <span>
#include <vector>

class QPainter;

namespace zib {

namespace terminal {
class TerminalScreen;
}

// Paints lines of terminal cells onto a view: each cell's background, its
// glyph on the grid (a wide glyph over two cells, combining marks with their
// base, characters the font lacks in a fallback font), underlines of every
// style, strike-through, and what the view lays over the text: the
// selection, a block cursor and the link under the pointer. Made for one
// paint event by the terminal view.
class TerminalRowPainter {
public:
    // What is drawn over a line's cells; column ranges are [from, to).
    struct Overlay {
        int selectedFrom = 0;
        int selectedTo = 0;
        // The column of a block cursor shown in full, -1 for none.
        int blockCursor = -1;
        int linkFrom = 0;
        int linkTo = 0;
    };

    TerminalRowPainter(QPainter& painter, const TerminalFont& font, const terminal::TerminalScreen& screen,
                       bool screenReversed);

    // Paints a line of the view, columns wide, with its top-left cell at
    // origin; columns the line has no cells for are blank.
    void paint(std::span<const terminal::TerminalCell> cells, int columns, QPoint origin,
               const Overlay& overlay);

    // The outline of a cursor that is not drawn as a full block: an
    // underline, a bar, or a hollow block while the view has no focus.
    enum class CursorMark { underline, bar, hollowBlock };
    void paintCursor(QPoint cellOrigin, int width, CursorMark mark);

private:
    struct Glyphs {
        const QRawFont* font = nullptr;
        QColor color;
        QList<quint32> indexes;
        QList<QPointF> positions;
    };

    TerminalPalette::CellColors colorsAt(std::span<const terminal::TerminalCell> cells, int column,
                                         const Overlay& overlay) const;
    void paintBackgrounds(std::span<const terminal::TerminalCell> cells, int columns, QPoint origin,
                          const Overlay& overlay);
    void paintGlyphs(std::span<const terminal::TerminalCell> cells, QPoint origin, const Overlay& overlay);
    void paintFallback(const terminal::TerminalCell& cell, int width, QPointF baseline, const QColor& color);
    void paintLines(std::span<const terminal::TerminalCell> cells, QPoint origin, const Overlay& overlay);
    void flush(Glyphs& glyphs);

    QPainter& _painter;
    const TerminalFont& _font;
    const terminal::TerminalScreen& _screen;
    bool _screenReversed;
    TerminalPalette::CellColors _blank;
};

} // namespace zib
