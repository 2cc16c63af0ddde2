#pragma once

#include <QWidget>

namespace zib {

// Covers the terminal while a phone holds its session: 70 % black, with
// "In use on " + the phone's label and, below it, "Click anywhere to take
// control". A click anywhere on it emits takeControlRequested(). The label
// comes from the phone: it is painted as plain text, elided to the width.
class HolderOverlay : public QWidget {
    Q_OBJECT
public:
    static inline const QString kHint = QStringLiteral("Click anywhere to take control");

    explicit HolderOverlay(QWidget* parent = nullptr);

    // "In use on " + label.
    void setHolderLabel(const QString& label);
    const QString& text() const { return _text; }

signals:
    void takeControlRequested();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QString _text;
    bool _pressed = false;
};

} // namespace zib
