#pragma once

#include "app/ui/plain_tool_tip.h"

#include <QAbstractButton>
#include <QColor>
#include <chrono>

namespace zib {

// The clickable surface the terminal window's sidebar is made of (icon
// buttons, session rows, the settings row): it emits clicked() on a click and
// on Enter, Return or Space while it has the focus, tells its owner when the
// pointer rests on it and when it gains or loses the focus, shows the
// pointing hand, and appears to accessibility as a button with a label, its
// selected state and an optional value. It paints the fill its subclass
// chooses and a blue outline while it has the focus, then its content. It
// takes the focus from the keyboard (Tab) only, so clicking it leaves the
// focus where it was (in the terminal). Main thread only.
class Pressable : public QAbstractButton {
    Q_OBJECT
public:
    explicit Pressable(QWidget* parent = nullptr);

    bool isHovered() const { return _hovered; }
    bool isSelected() const { return _selected; }
    void setSelected(bool selected);
    // What accessibility reads as the value ("Waiting for input"); empty for none.
    const QString& accessibleValue() const { return _accessibleValue; }
    void setAccessibleValue(const QString& value) { _accessibleValue = value; }
    // The tool tip, one entry a line, shown as written.
    void setToolTipLines(QStringList lines) { _toolTip->setLines(std::move(lines)); }
    const QStringList& toolTipLines() const { return _toolTip->lines(); }

signals:
    void hoveredChanged(bool hovered);
    void focusedChanged(bool focused);

protected:
    // A tool tip that waits this long instead of the platform's delay.
    void setToolTipDelay(std::chrono::milliseconds delay) { _toolTip->setDelay(delay); }
    virtual QColor fill() const { return Qt::transparent; }
    virtual void paintContent(QPainter& painter) = 0;

    void paintEvent(QPaintEvent* event) final;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    PlainToolTip* _toolTip;
    bool _hovered = false;
    bool _selected = false;
    QString _accessibleValue;
};

} // namespace zib
