#pragma once

#include <QObject>
#include <QStringList>
#include <QTimer>
#include <chrono>

class QFontMetrics;
class QWidget;

namespace zib {

// The tool tip of a widget whose text may come from outside the process
// (a program's title, a phone's name): shown after a delay while the pointer
// rests on the widget, one line per entry, each elided to a bounded width and
// shown exactly as written (never read as markup). Qt's own tool tip of the
// widget is suppressed. Owned by the widget it serves; main thread only.
class PlainToolTip : public QObject {
public:
    // Lines wider than this are elided in the middle.
    static constexpr int kMaxLineWidth = 360;

    // Shown after the platform's usual tool tip delay until setDelay().
    explicit PlainToolTip(QWidget& widget);

    void setLines(QStringList lines) { _lines = std::move(lines); }
    const QStringList& lines() const { return _lines; }
    void setDelay(std::chrono::milliseconds delay) { _timer.setInterval(delay); }

    // The rich text Qt's tool tip shows for these lines.
    static QString shownText(const QStringList& lines, const QFontMetrics& metrics);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void show();

    QWidget& _widget;
    QStringList _lines;
    QTimer _timer;
};

} // namespace zib
