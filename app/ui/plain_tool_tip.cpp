#include "app/ui/plain_tool_tip.h"

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QFontMetrics>
#include <QStyle>
#include <QToolTip>
#include <QWidget>

namespace zib {

PlainToolTip::PlainToolTip(QWidget& widget)
    : QObject(&widget)
    , _widget(widget) {
    _timer.setSingleShot(true);
    _timer.setInterval(QApplication::style()->styleHint(QStyle::SH_ToolTip_WakeUpDelay));
    connect(&_timer, &QTimer::timeout, this, [this] { show(); });
    widget.installEventFilter(this);
}

QString PlainToolTip::shownText(const QStringList& lines, const QFontMetrics& metrics) {
    QStringList escaped;
    for (const QString& line : lines) {
        escaped << metrics.elidedText(line, Qt::ElideMiddle, kMaxLineWidth).toHtmlEscaped();
    }
    // As rich text with every character escaped: Qt would otherwise guess
    // whether the text is markup from its first characters.
    return QStringLiteral("<p style=\"white-space:pre\">%1</p>").arg(escaped.join(QStringLiteral("<br>")));
}

bool PlainToolTip::eventFilter(QObject* watched, QEvent* event) {
    if (watched != &_widget) {
        return false;
    }
    switch (event->type()) {
    case QEvent::Enter:
        _timer.start();
        break;
    case QEvent::Leave:
    case QEvent::MouseButtonPress:
    case QEvent::Hide:
        _timer.stop();
        QToolTip::hideText();
        break;
    case QEvent::ToolTip:
        return true; // the platform's tool tip at its own delay: this one replaces it
    default:
        break;
    }
    return false;
}

void PlainToolTip::show() {
    if (_lines.isEmpty() || !_widget.underMouse()) {
        return;
    }
    QToolTip::showText(QCursor::pos(), shownText(_lines, QFontMetrics(QToolTip::font())), &_widget,
                       _widget.rect());
}

} // namespace zib
