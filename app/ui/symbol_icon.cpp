/*
 * Draws each symbol from points placed as fractions of a box, and offers the same drawing as a
 * widget. paintSymbolIcon sets up a pen in the given colour and no brush, then one helper draws
 * the symbol; helpers may change pen, brush and font because the painter is restored afterwards.
 * SymbolIconLabel keeps an icon and a colour and calls paintSymbolIcon with its whole area on each
 * paint.
 */
#include "app/ui/symbol_icon.h"

#include "app/ui/sidebar_icon.h"

#include <QPainter>
#include <QPainterPath>
#include <QtMath>

namespace zib {

namespace {

// A point of box given as fractions of its size.
QPointF at(const QRectF& box, qreal x, qreal y) {
    // The box's own offset is included: in a 20 pixel box at (10, 10), the fractions (0.5, 0.06)
    // give (20, 11.2).
    return {box.left() + box.width() * x, box.top() + box.height() * y};
}

void paintCheck(QPainter& painter, const QRectF& box, const QColor& colour, qreal stroke) {
    // Without a pen the disc ends at the box's edge; an outline would reach half a stroke beyond
    // it.
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    painter.drawEllipse(box);
    QPainterPath mark;
    mark.moveTo(at(box, 0.28, 0.52));
    mark.lineTo(at(box, 0.44, 0.68));
    mark.lineTo(at(box, 0.73, 0.36));
    painter.setPen(QPen(Qt::white, stroke * 1.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // drawPath also fills an open path, as if its ends were joined, so the brush is cleared to
    // leave just the white line.
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(mark);
}

void paintClock(QPainter& painter, const QRectF& box, qreal stroke) {
    // The pen is centred on the outline, so this inset leaves half a stroke free between the ring
    // and the box.
    const QRectF face = box.adjusted(stroke, stroke, -stroke, -stroke);
    painter.drawEllipse(face);
    // The upright hand is 0.26 of the box long, the other about 0.21, so they read as minute and
    // hour hands.
    painter.drawLine(face.center(), at(box, 0.5, 0.24));
    painter.drawLine(face.center(), at(box, 0.68, 0.6));
}

void paintWarning(QPainter& painter, const QRectF& box, const QColor& colour, qreal stroke) {
    QPainterPath triangle;
    triangle.moveTo(at(box, 0.5, 0.06));
    triangle.lineTo(at(box, 0.97, 0.9));
    triangle.lineTo(at(box, 0.03, 0.9));
    triangle.closeSubpath();
    painter.setBrush(colour);
    // The caller's pen is still set here, so the triangle gets an outline in the same colour whose
    // round joins soften the corners. The mark drawn on top is black whatever the colour.
    painter.drawPath(triangle);
    painter.setPen(QPen(Qt::black, stroke * 1.1, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(at(box, 0.5, 0.36), at(box, 0.5, 0.62));
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    // The dot is 1.4 strokes across, slightly wider than the 1.1 stroke bar above it, so that it
    // stays visible at small sizes.
    painter.drawEllipse(at(box, 0.5, 0.76), stroke * 0.7, stroke * 0.7);
}

void paintTrash(QPainter& painter, const QRectF& box) {
    painter.drawLine(at(box, 0.14, 0.24), at(box, 0.86, 0.24));
    painter.drawLine(at(box, 0.38, 0.24), at(box, 0.42, 0.1));
    painter.drawLine(at(box, 0.42, 0.1), at(box, 0.58, 0.1));
    painter.drawLine(at(box, 0.58, 0.1), at(box, 0.62, 0.24));
    QPainterPath bin;
    // The path stays open at the top, where the lid's line at the same height, 0.24, closes the
    // shape.
    bin.moveTo(at(box, 0.22, 0.24));
    bin.lineTo(at(box, 0.28, 0.9));
    bin.lineTo(at(box, 0.72, 0.9));
    bin.lineTo(at(box, 0.78, 0.24));
    painter.drawPath(bin);
    painter.drawLine(at(box, 0.42, 0.38), at(box, 0.43, 0.76));
    painter.drawLine(at(box, 0.58, 0.38), at(box, 0.57, 0.76));
}

void paintExternalLink(QPainter& painter, const QRectF& box) {
    QPainterPath frame;
    frame.moveTo(at(box, 0.46, 0.18));
    frame.lineTo(at(box, 0.16, 0.18));
    frame.lineTo(at(box, 0.16, 0.84));
    frame.lineTo(at(box, 0.82, 0.84));
    frame.lineTo(at(box, 0.82, 0.54));
    painter.drawPath(frame);
    // The arrow passes through the gap between the frame's two open ends, at (0.46, 0.18) and
    // (0.82, 0.54), and its tip lies outside the frame's corner.
    painter.drawLine(at(box, 0.46, 0.54), at(box, 0.86, 0.14));
    painter.drawLine(at(box, 0.6, 0.14), at(box, 0.86, 0.14));
    painter.drawLine(at(box, 0.86, 0.14), at(box, 0.86, 0.4));
}

// A circle with a symbol of text in it (a question mark, an "i").
void paintCircledText(QPainter& painter, const QRectF& box, qreal stroke, const QString& text) {
    const QRectF ring = box.adjusted(stroke, stroke, -stroke, -stroke);
    painter.drawEllipse(ring);
    QFont font = painter.font();
    font.setBold(true);
    // QFont accepts pixel sizes above 0 only, hence the lower bound for tiny boxes. A 16 pixel box
    // gives 9.6, rounded to 10.
    font.setPixelSize(qMax(1, qRound(box.height() * 0.6)));
    painter.setFont(font);
    painter.drawText(ring, Qt::AlignCenter, text);
}

void paintDisplay(QPainter& painter, const QRectF& box) {
    painter.drawRoundedRect(QRectF(at(box, 0.08, 0.16), at(box, 0.92, 0.7)), box.width() * 0.06,
                            box.width() * 0.06);
    painter.drawLine(at(box, 0.5, 0.7), at(box, 0.5, 0.86));
    painter.drawLine(at(box, 0.3, 0.86), at(box, 0.7, 0.86));
}

void paintFigure(QPainter& painter, const QRectF& box, const QColor& colour) {
    // The brush is for the head alone. The pen outlines it too, so the head comes out half a
    // stroke larger than its radius of 0.09 of the box.
    painter.setBrush(colour);
    painter.drawEllipse(at(box, 0.5, 0.16), box.width() * 0.09, box.width() * 0.09);
    painter.setBrush(Qt::NoBrush);
    painter.drawLine(at(box, 0.14, 0.36), at(box, 0.86, 0.36));
    painter.drawLine(at(box, 0.5, 0.36), at(box, 0.5, 0.62));
    painter.drawLine(at(box, 0.5, 0.62), at(box, 0.32, 0.92));
    painter.drawLine(at(box, 0.5, 0.62), at(box, 0.68, 0.92));
}

} // namespace

void paintSymbolIcon(QPainter& painter, SymbolIcon icon, const QRectF& box, const QColor& colour) {
    // The gear is shared with the sidebar. Returning before save() keeps the painter's state
    // balanced, since paintSidebarIcon does its own save and restore.
    if (icon == SymbolIcon::general) {
        paintSidebarIcon(painter, SidebarIcon::settings, box, colour);
        return;
    }
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal stroke = qMax(1.0, box.width() / 11);
    painter.setPen(QPen(colour, stroke, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    switch (icon) {
    case SymbolIcon::check:
        paintCheck(painter, box, colour, stroke);
        break;
    case SymbolIcon::clock:
        paintClock(painter, box, stroke);
        break;
    case SymbolIcon::warning:
        paintWarning(painter, box, colour, stroke);
        break;
    case SymbolIcon::trash:
        paintTrash(painter, box);
        break;
    case SymbolIcon::externalLink:
        paintExternalLink(painter, box);
        break;
    case SymbolIcon::support:
        paintCircledText(painter, box, stroke, QStringLiteral("?"));
        break;
    case SymbolIcon::about:
        paintCircledText(painter, box, stroke, QStringLiteral("i"));
        break;
    case SymbolIcon::screenRecording:
        paintDisplay(painter, box);
        break;
    case SymbolIcon::accessibility:
        paintFigure(painter, box, colour);
        break;
    // Handled by the early return above; listed so that the switch names each enumerator and a
    // compiler can warn when a new one has no case.
    case SymbolIcon::general:
        break;
    }
    painter.restore();
}

SymbolIconLabel::SymbolIconLabel(SymbolIcon icon, const QColor& colour, int size, QWidget* parent)
    : QWidget(parent)
    , _icon(icon)
    , _colour(colour) {
    setFixedSize(size, size);
    setAttribute(Qt::WA_TranslucentBackground);
}

void SymbolIconLabel::setIcon(SymbolIcon icon, const QColor& colour) {
    // Nothing is compared with the old values, so each call schedules a repaint.
    _icon = icon;
    _colour = colour;
    update();
}

void SymbolIconLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintSymbolIcon(painter, _icon, QRectF(rect()), _colour);
}

} // namespace zib
