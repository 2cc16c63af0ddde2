/*
 * Draws a sidebar row as an icon followed by its label, with a fill and icon colour that follow
 * the selected and hovered state. The text set in the constructor serves sizing, painting and
 * accessibility.
 */
#include "app/ui/destination_row.h"

#include "app/ui/app_theme.h"
#include "app/ui/sidebar_row_style.h"

#include <QPainter>

namespace zib {

namespace {

constexpr int kHeight = 30;
constexpr int kIconSize = 14;

} // namespace

DestinationRow::DestinationRow(SidebarIcon icon, const QString& label, const QString& toolTip,
                               QWidget* parent)
    : Pressable(parent)
    , _icon(icon) {
    setText(label);
    setAccessibleName(label);
    setToolTipLines({toolTip});
    setFixedHeight(kHeight);
}

QSize DestinationRow::sizeHint() const {
    // Three paddings: before the icon, between icon and label, and after the label.
    return {SidebarRowStyle::kPadding * 3 + kIconSize + fontMetrics().horizontalAdvance(text()), kHeight};
}

QColor DestinationRow::fill() const {
    return SidebarRowStyle::fill(isSelected(), isHovered());
}

void DestinationRow::paintContent(QPainter& painter) {
    const int x = SidebarRowStyle::kPadding;
    const QRectF icon(x, (height() - kIconSize) / 2.0, kIconSize, kIconSize);
    paintSidebarIcon(painter, _icon, icon, isSelected() ? AppTheme::accent : AppTheme::secondaryText);
    // The width left here is what sizeHint() adds for the text, so the label is elided when the
    // row is narrower than its hint.
    const QRect label(x + kIconSize + SidebarRowStyle::kPadding, 0, width() - x * 3 - kIconSize, height());
    painter.setPen(Qt::white);
    painter.drawText(label, Qt::AlignVCenter | Qt::AlignLeft,
                     fontMetrics().elidedText(text(), Qt::ElideRight, label.width()));
}

} // namespace zib
