/*
 * Gives the button its background and icon colours from the selected and hovered state. fill
 * supplies the tint and paintContent the icon, and both apply _opacity, so a dimmed button fades
 * as a whole.
 */
#include "app/ui/sidebar_icon_button.h"

#include "app/ui/app_theme.h"
#include "app/ui/sidebar_row_style.h"

#include <QPainter>

namespace zib {

namespace {

constexpr qreal kIconShare = 0.62;

} // namespace

SidebarIconButton::SidebarIconButton(SidebarIcon icon, int size, const QString& label, const QString& toolTip,
                                     QWidget* parent)
    : Pressable(parent)
    , _icon(icon) {
    setFixedSize(size, size);
    setLabel(label, toolTip);
}

void SidebarIconButton::setLabel(const QString& label, const QString& toolTip) {
    setAccessibleName(label);
    setToolTipLines({toolTip});
}

void SidebarIconButton::setOpacity(qreal opacity) {
    if (!qFuzzyCompare(_opacity, opacity)) {
        _opacity = opacity;
        update();
    }
}

QColor SidebarIconButton::fill() const {
    QColor colour = Qt::transparent;
    if (isSelected()) {
        colour = AppTheme::accent;
        colour.setAlphaF(SidebarRowStyle::kSelectedAlpha);
    } else if (isHovered()) {
        colour = AppTheme::divider;
    }
    // Opacity scales the alpha chosen above: a selected button at opacity 0.5 gets 0.18 * 0.5 =
    // 0.09, and a transparent one stays at 0.
    colour.setAlphaF(colour.alphaF() * _opacity);
    return colour;
}

void SidebarIconButton::paintContent(QPainter& painter) {
    const qreal side = width() * kIconShare;
    const QRectF box(QPointF(0, 0), QSizeF(side, side));
    painter.save();
    painter.setOpacity(_opacity);
    // The conversion to QRectF keeps the true middle: 13 for a 26 pixel button, where the integer
    // QRect would give 12.
    paintSidebarIcon(painter, _icon, box.translated(QRectF(rect()).center() - box.center()),
                     isSelected() ? AppTheme::accent : AppTheme::secondaryText);
    painter.restore();
}

} // namespace zib
