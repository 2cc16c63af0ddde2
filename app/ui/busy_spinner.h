#pragma once

#include <QColor>
#include <QTimer>
#include <QWidget>

namespace zib {

// A turning arc that says work is under way, of a fixed square size. It
// turns only while it is shown.
class BusySpinner : public QWidget {
public:
    explicit BusySpinner(int size, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QTimer _turn;
    int _angle = 0; // degrees
};

} // namespace zib
