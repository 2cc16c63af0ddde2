/*
 * Strokes the sidebar's icons from shapes measured as fractions of the box, so the same numbers
 * work at any size. paintSidebarIcon saves the painter, sets a round-capped pen in the given
 * colour with no fill, passes box and stroke to the helper for the icon and restores the painter
 * at the end. The helpers draw with that pen and may change it, because the restore undoes what
 * they did.
 */
#include "app/ui/sidebar_icon.h"

#include <QPainter>
#include <QPainterPath>
#include <QtMath>

namespace zib {

namespace {

constexpr int kGearTeeth = 8;

void paintSidebarPanel(QPainter& painter, const QRectF& box, qreal stroke) {
    const QRectF frame = box.adjusted(stroke, box.height() * 0.12, -stroke, -box.height() * 0.12);
    painter.drawRoundedRect(frame, stroke * 1.5, stroke * 1.5);
    const qreal column = frame.left() + frame.width() * 0.36;
    painter.drawLine(QPointF(column, frame.top()), QPointF(column, frame.bottom()));
}

void paintGear(QPainter& painter, const QRectF& box, qreal stroke) {
    const QPointF centre = box.center();
    const qreal radius = box.width() / 2;
    painter.drawEllipse(centre, radius * 0.5, radius * 0.5);
    painter.drawEllipse(centre, radius * 0.16, radius * 0.16);
    for (int tooth = 0; tooth < kGearTeeth; ++tooth) {
        const qreal angle = tooth * 2 * M_PI / kGearTeeth;
        const QPointF direction(qCos(angle), qSin(angle));
        // The half strokes allow for pen width and round caps. With radius 11 and stroke 2 the
        // hub's outer edge is at 6.5, and the tooth runs from 6.5 to 10, its cap reaching 11, the
        // edge of the box.
        painter.drawLine(centre + direction * (radius * 0.5 + stroke / 2),
                         centre + direction * (radius - stroke / 2));
    }
}

void paintDots(QPainter& painter, const QRectF& box, qreal stroke) {
    // The brush must take the colour first: setPen(Qt::NoPen) replaces the pen, and its colour
    // with it.
    painter.setBrush(painter.pen().color());
    painter.setPen(Qt::NoPen);
    const qreal gap = box.width() * 0.32;
    for (int dot = -1; dot <= 1; ++dot) {
        painter.drawEllipse(box.center() + QPointF(dot * gap, 0), stroke * 0.9, stroke * 0.9);
    }
}

void paintPhone(QPainter& painter, const QRectF& box, qreal stroke) {
    const QRectF body(box.center().x() - box.width() * 0.27, box.top() + stroke, box.width() * 0.54,
                      box.height() - 2 * stroke);
    painter.drawRoundedRect(body, stroke * 2, stroke * 2);
    const qreal slot = body.bottom() - stroke * 2.2;
    painter.drawLine(QPointF(body.center().x() - body.width() * 0.15, slot),
                     QPointF(body.center().x() + body.width() * 0.15, slot));
}

} // namespace

void paintSidebarIcon(QPainter& painter, SidebarIcon icon, const QRectF& box, const QColor& colour) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // A 22 pixel box gets a stroke of 2; below 11 pixels the stroke stays at 1 so that the lines
    // don't fade away.
    const qreal stroke = qMax(1.0, box.width() / 11);
    painter.setPen(QPen(colour, stroke, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    switch (icon) {
    case SidebarIcon::sidebar:
        paintSidebarPanel(painter, box, stroke);
        break;
    case SidebarIcon::plus: {
        const QRectF cross =
            box.adjusted(box.width() * 0.15, box.height() * 0.15, -box.width() * 0.15, -box.height() * 0.15);
        painter.drawLine(QPointF(cross.center().x(), cross.top()),
                         QPointF(cross.center().x(), cross.bottom()));
        painter.drawLine(QPointF(cross.left(), cross.center().y()),
                         QPointF(cross.right(), cross.center().y()));
        break;
    }
    case SidebarIcon::settings:
        paintGear(painter, box, stroke);
        break;
    case SidebarIcon::more:
        paintDots(painter, box, stroke);
        break;
    case SidebarIcon::phone:
        paintPhone(painter, box, stroke);
        break;
    }
    painter.restore();
}

} // namespace zib
