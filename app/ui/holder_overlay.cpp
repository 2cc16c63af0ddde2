/*
 * Shades its whole area, centres two lines of text on it and turns a completed left click into a
 * signal. The press is remembered in a flag that the matching release reads and clears.
 */
#include "app/ui/holder_overlay.h"

#include "app/ui/app_theme.h"

#include <QMouseEvent>
#include <QPainter>

namespace zib {

namespace {

constexpr qreal kShade = 0.70;
constexpr int kTextMargin = 24;
constexpr int kLineSpacing = 6;

} // namespace

HolderOverlay::HolderOverlay(QWidget* parent)
    : QWidget(parent) {
    setCursor(Qt::PointingHandCursor);
    setAccessibleDescription(kHint);
}

void HolderOverlay::setHolderLabel(const QString& label) {
    _text = QStringLiteral("In use on ") + label;
    setAccessibleName(_text);
    update();
}

void HolderOverlay::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QColor shade = Qt::black;
    shade.setAlphaF(kShade);
    painter.fillRect(rect(), shade);

    QFont hintFont = font();
    hintFont.setPixelSize(AppTheme::smallTextSize);
    const QFontMetrics textMetrics(font());
    const QFontMetrics hintMetrics(hintFont);
    // A widget narrower than both margins gives a width of 0 instead of a negative one.
    const int width = qMax(0, this->width() - 2 * kTextMargin);
    // Centres the two lines and the gap between them as one block.
    const int top = (height() - textMetrics.height() - kLineSpacing - hintMetrics.height()) / 2;
    painter.setPen(Qt::white);
    painter.drawText(QRect(kTextMargin, top, width, textMetrics.height()), Qt::AlignCenter,
                     textMetrics.elidedText(_text, Qt::ElideMiddle, width));
    painter.setFont(hintFont);
    painter.setPen(AppTheme::secondaryText);
    painter.drawText(
        QRect(kTextMargin, top + textMetrics.height() + kLineSpacing, width, hintMetrics.height()),
        Qt::AlignCenter, hintMetrics.elidedText(kHint, Qt::ElideRight, width));
}

void HolderOverlay::mousePressEvent(QMouseEvent* event) {
    _pressed = event->button() == Qt::LeftButton;
    event->accept();
}

void HolderOverlay::mouseReleaseEvent(QMouseEvent* event) {
    // A click needs both press and release of the left button, with the release inside the
    // overlay, so dragging off it cancels.
    const bool clicked =
        _pressed && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
    // Cleared before the signal, so a slot that hides the overlay leaves no stale press behind.
    _pressed = false;
    event->accept();
    if (clicked) {
        Q_EMIT takeControlRequested();
    }
}

} // namespace zib
