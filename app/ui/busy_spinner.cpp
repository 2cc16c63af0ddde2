/*
 * Turns an arc of 270 degrees by 30 degrees every 80 ms, so a full turn takes twelve steps, just
 * under a second. The timer moves the angle and asks for a repaint, which draws from it.
 */
#include "app/ui/busy_spinner.h"

#include "app/ui/app_theme.h"

#include <QPainter>

namespace zib {

namespace {
constexpr int kStepDegrees = 30;
constexpr auto kStepInterval = std::chrono::milliseconds(80);
constexpr int kArcDegrees = 270;
} // namespace

BusySpinner::BusySpinner(int size, QWidget* parent)
    : QWidget(parent) {
    setFixedSize(size, size);
    _turn.setInterval(kStepInterval);
    connect(&_turn, &QTimer::timeout, this, [this] {
        _angle = (_angle + kStepDegrees) % 360;
        update();
    });
}

void BusySpinner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal stroke = qMax(2.0, width() / 10.0);
    painter.setPen(QPen(AppTheme::secondaryText, stroke, Qt::SolidLine, Qt::RoundCap));
    // Half the pen's width falls outside the arc, so the ring is inset to keep the stroke within
    // the widget.
    const QRectF ring = QRectF(rect()).adjusted(stroke, stroke, -stroke, -stroke);
    // Qt's angles are in sixteenths of a degree, counter-clockwise.
    painter.drawArc(ring, -_angle * 16, kArcDegrees * 16);
}

void BusySpinner::showEvent(QShowEvent*) {
    _turn.start();
}

void BusySpinner::hideEvent(QHideEvent*) {
    _turn.stop();
}

} // namespace zib
