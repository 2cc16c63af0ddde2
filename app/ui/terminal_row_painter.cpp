/*
 * Paints one terminal line in three passes over the same cells: backgrounds, glyphs, then
 * underlines and strikes. All three take their colours from colorsAt, which layers the selection
 * and the block cursor over the pen's colours, so text and lines stay matched to what lies behind
 * them. Neighbouring cells are gathered where possible, backgrounds into one rectangle per colour
 * and glyphs into runs of one face and colour that flush draws. paintCursor stands apart and draws
 * the cursor shapes that leave the cell's colours unchanged.
 */
#include "app/ui/terminal_row_painter.h"

#include "terminal/terminal_screen.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>

namespace zib {

namespace {

using terminal::TerminalCell;
using terminal::TerminalUnderline;

constexpr int kCursorLineWidth = 2;
// A curly underline: a wave of this many pixels from crest to crest.
constexpr qreal kCurlPeriod = 4;

// Mixes by top's alpha into an opaque colour, which can then be filled directly or serve as text
// colour under the cursor. The selection's alpha 0x8C is about 0.55, so over black it gives
// roughly (5, 72, 140).
QColor over(const QColor& top, const QColor& under) {
    const qreal alpha = top.alphaF();
    return QColor::fromRgbF(top.redF() * alpha + under.redF() * (1 - alpha),
                            top.greenF() * alpha + under.greenF() * (1 - alpha),
                            top.blueF() * alpha + under.blueF() * (1 - alpha));
}

bool within(int column, int from, int to) {
    return column >= from && column < to;
}

} // namespace

// The painter, font and screen are kept by reference and must outlive this object. The colours for
// columns past the line's last cell come from a default pen, so they follow a reversed screen too.
TerminalRowPainter::TerminalRowPainter(QPainter& painter, const TerminalFont& font,
                                       const terminal::TerminalScreen& screen, bool screenReversed)
    : _painter(painter)
    , _font(font)
    , _screen(screen)
    , _screenReversed(screenReversed)
    , _blank(TerminalPalette::colors({}, screenReversed)) {}

TerminalPalette::CellColors TerminalRowPainter::colorsAt(std::span<const TerminalCell> cells, int column,
                                                         const Overlay& overlay) const {
    TerminalPalette::CellColors colors = _blank;
    if (static_cast<std::size_t>(column) < cells.size()) {
        // The cell behind a wide glyph takes the glyph's colours.
        const int owner =
            column > 0 && cells[static_cast<std::size_t>(column)].isCovered() ? column - 1 : column;
        colors = TerminalPalette::colors(cells[static_cast<std::size_t>(owner)].pen, _screenReversed);
    }
    // The selection is laid on before the cursor is considered, since the cursor takes the
    // resulting background as its text colour.
    if (within(column, overlay.selectedFrom, overlay.selectedTo)) {
        colors.background = over(TerminalPalette::selection, colors.background);
    }
    // A block cursor on a wide glyph also covers the cell behind it, or half of the glyph would
    // keep its normal colours.
    const bool underCursor =
        overlay.blockCursor >= 0 &&
        (column == overlay.blockCursor ||
         (column == overlay.blockCursor + 1 && static_cast<std::size_t>(column) < cells.size() &&
          cells[static_cast<std::size_t>(column)].isCovered()));
    if (underCursor) {
        colors = {colors.background, TerminalPalette::cursor};
    }
    return colors;
}

void TerminalRowPainter::paint(std::span<const TerminalCell> cells, int columns, QPoint origin,
                               const Overlay& overlay) {
    // Cells beyond the view's width are dropped here, which keeps the glyph and line passes inside
    // it; a negative width counts as zero.
    cells = cells.first(std::min(cells.size(), static_cast<std::size_t>(std::max(columns, 0))));
    // Backgrounds must be finished for the whole line first: a fill made after a glyph would erase
    // any part of it reaching into the next cell.
    paintBackgrounds(cells, columns, origin, overlay);
    paintGlyphs(cells, origin, overlay);
    paintLines(cells, origin, overlay);
}

void TerminalRowPainter::paintBackgrounds(std::span<const TerminalCell> cells, int columns, QPoint origin,
                                          const Overlay& overlay) {
    const int width = _font.cellWidth();
    int from = 0;
    QColor color = colorsAt(cells, 0, overlay).background;
    // The loop runs one step past the last column to close the final run. With three columns
    // coloured A, A, B it fills columns 0-1 at step 2 and column 2 at step 3; with no columns it
    // fills nothing.
    for (int column = 1; column <= columns; ++column) {
        const QColor next = column < columns ? colorsAt(cells, column, overlay).background : QColor();
        if (column == columns || next != color) {
            _painter.fillRect(origin.x() + from * width, origin.y(), (column - from) * width,
                              _font.cellHeight(), color);
            from = column;
            color = next;
        }
    }
}

void TerminalRowPainter::paintGlyphs(std::span<const TerminalCell> cells, QPoint origin,
                                     const Overlay& overlay) {
    Glyphs glyphs;
    for (int column = 0; static_cast<std::size_t>(column) < cells.size(); ++column) {
        const TerminalCell& cell = cells[static_cast<std::size_t>(column)];
        // These cells have no glyph to draw, yet the other passes still give them their background
        // and lines.
        if (cell.isErased() || cell.isCovered() || cell.code == U' ' || cell.pen.conceal) {
            continue;
        }
        const QColor color = colorsAt(cells, column, overlay).foreground;
        const TerminalFont::Face face = TerminalFont::face(cell.pen.bold, cell.pen.italic);
        const QPointF baseline(origin.x() + column * _font.cellWidth(), origin.y() + _font.ascent());
        const int width = terminal::cellWidth(cells, column);
        // Glyph 0 is a font's missing glyph, so it doubles as the mark for the fallback. Wide
        // cells and clusters always go there, because they need Qt's text layout rather than a
        // single glyph index.
        const quint32 glyph = width == 1 && !cell.isCluster() ? _font.glyph(face, cell.code) : 0;
        if (glyph == 0) {
            // The gathered run is drawn first so that cells are still painted from left to right.
            flush(glyphs);
            paintFallback(cell, width, baseline, color);
            continue;
        }
        // Faces are told apart by the address of their raw font. For the first glyph the font is
        // null, and flushing the empty run does nothing.
        if (glyphs.font != &_font.rawFont(face) || glyphs.color != color) {
            flush(glyphs);
            glyphs.font = &_font.rawFont(face);
            glyphs.color = color;
        }
        glyphs.indexes.append(glyph);
        glyphs.positions.append(baseline);
    }
    // Draws the last run, which no change of style has ended.
    flush(glyphs);
}

void TerminalRowPainter::flush(Glyphs& glyphs) {
    if (glyphs.indexes.isEmpty()) {
        return;
    }
    QGlyphRun run;
    run.setRawFont(*glyphs.font);
    run.setGlyphIndexes(glyphs.indexes);
    run.setPositions(glyphs.positions);
    _painter.setPen(glyphs.color);
    // The positions are already full baseline points on the view, so the run itself is drawn
    // without an offset.
    _painter.drawGlyphRun(QPointF(0, 0), run);
    // Font and colour stay set, so glyphs of the same style can go on gathering after a fallback
    // cell.
    glyphs.indexes.clear();
    glyphs.positions.clear();
}

void TerminalRowPainter::paintFallback(const TerminalCell& cell, int width, QPointF baseline,
                                       const QColor& color) {
    const std::u32string_view code = _screen.text(cell);
    const QString text = QString::fromUcs4(code.data(), static_cast<qsizetype>(code.size()));
    const QFont& font = TerminalFont::isEmoji(code)
                            ? _font.emojiFont()
                            : _font.font(TerminalFont::face(cell.pen.bold, cell.pen.italic));
    // A glyph narrower than its cells (a fallback font's CJK or emoji) is
    // centred on them.
    const qreal room = qreal(width) * _font.cellWidth() - QFontMetricsF(font).horizontalAdvance(text);
    _painter.setFont(font);
    _painter.setPen(color);
    // With 9-pixel cells, a wide glyph 14 pixels across has 4 to spare and moves right by 2. One
    // wider than its cells has negative room and starts at their left edge.
    _painter.drawText(baseline + QPointF(std::max<qreal>(room / 2, 0), 0), text);
}

void TerminalRowPainter::paintLines(std::span<const TerminalCell> cells, QPoint origin,
                                    const Overlay& overlay) {
    const int cellWidth = _font.cellWidth();
    const int thickness = _font.lineWidth();
    const int underline = origin.y() + _font.ascent() + _font.underlinePosition();
    const int bottom = origin.y() + _font.cellHeight() - thickness;
    for (int column = 0; static_cast<std::size_t>(column) < cells.size(); ++column) {
        const TerminalCell& cell = cells[static_cast<std::size_t>(column)];
        // A covered cell takes its line style from the wide glyph's pen, as it does its colours,
        // so the line runs under both halves.
        const int owner = column > 0 && cell.isCovered() ? column - 1 : column;
        const terminal::TerminalPen& pen = cells[static_cast<std::size_t>(owner)].pen;
        TerminalUnderline style = pen.underlineStyle();
        // The link's underline is added only where the pen has none, so a style the program chose
        // is kept.
        if (style == TerminalUnderline::none && within(column, overlay.linkFrom, overlay.linkTo)) {
            style = TerminalUnderline::single;
        }
        if (style == TerminalUnderline::none && !pen.strike) {
            continue;
        }
        const QColor color = colorsAt(cells, column, overlay).foreground;
        const int x = origin.x() + column * cellWidth;
        switch (style) {
        case TerminalUnderline::single:
            _painter.fillRect(x, underline, cellWidth, thickness, color);
            break;
        case TerminalUnderline::doubleLine:
            _painter.fillRect(x, underline, cellWidth, thickness, color);
            // The second line is held inside the cell: with the first at 15, a thickness of 1 and
            // the cell's last row at 16, it is drawn at 16 instead of 17.
            _painter.fillRect(x, std::min(underline + 2 * thickness, bottom), cellWidth, thickness, color);
            break;
        case TerminalUnderline::curly: {
            QPainterPath wave(QPointF(x, underline));
            // Points alternate between low and high every half period. In an 8-pixel cell the
            // steps 2, 4, 6 and 8 go low, high, low, high, so the wave ends at the height where
            // the next cell's begins.
            for (qreal step = kCurlPeriod / 2; step <= cellWidth; step += kCurlPeriod / 2) {
                wave.lineTo(x + step,
                            underline + (static_cast<int>(step * 2 / kCurlPeriod) % 2 ? thickness + 1 : 0));
            }
            // Antialiasing is confined to the wave; the saved state brings back the painter's
            // former settings for the fills that follow.
            _painter.save();
            _painter.setRenderHint(QPainter::Antialiasing);
            _painter.strokePath(wave, QPen(color, thickness));
            _painter.restore();
            break;
        }
        // Reached by a cell that is only struck through.
        case TerminalUnderline::none:
            break;
        }
        if (pen.strike) {
            _painter.fillRect(x, origin.y() + _font.ascent() - _font.strikePosition(), cellWidth, thickness,
                              color);
        }
    }
}

void TerminalRowPainter::paintCursor(QPoint cellOrigin, int width, CursorMark mark) {
    const QRect cell(cellOrigin, QSize(width * _font.cellWidth(), _font.cellHeight()));
    switch (mark) {
    case CursorMark::underline:
        // QRect's bottom is its last row, not the edge below it: for a cell 18 high at 0 it is 17,
        // so the 2-pixel line starts at 16 and fills rows 16 and 17.
        _painter.fillRect(cell.left(), cell.bottom() + 1 - kCursorLineWidth, cell.width(), kCursorLineWidth,
                          TerminalPalette::cursor);
        break;
    case CursorMark::bar:
        _painter.fillRect(cell.left(), cell.top(), kCursorLineWidth, cell.height(), TerminalPalette::cursor);
        break;
    case CursorMark::hollowBlock:
        _painter.setPen(TerminalPalette::cursor);
        _painter.setBrush(Qt::NoBrush);
        // A one-pixel outline is drawn one pixel wider and taller than its rectangle, so the
        // rectangle is shrunk to keep it within the cell.
        _painter.drawRect(cell.adjusted(0, 0, -1, -1));
        break;
    }
}

} // namespace zib
