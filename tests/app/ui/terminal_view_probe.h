#pragma once

#include "app/ui/terminal_view.h"
#include "tests/support/async_test.h"

#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QTest>
#include <QWheelEvent>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>

namespace zibtest {

// Colours that differ by no more than antialiasing and colour rounding do.
inline bool near(const QColor& a, const QColor& b, int tolerance = 40) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

inline bool hasPixel(const QImage& image, const QRect& rect, const std::function<bool(const QColor&)>& test) {
    for (int y = rect.top(); y <= rect.bottom(); ++y) {
        for (int x = rect.left(); x <= rect.right(); ++x) {
            if (test(image.pixelColor(x, y))) {
                return true;
            }
        }
    }
    return false;
}

// Nothing but the background in rect.
inline bool isBlank(const QImage& image, const QRect& rect, const QColor& background) {
    return !hasPixel(image, rect, [&](const QColor& c) { return !near(c, background, 8); });
}

// Drives and reads a terminal view on the offscreen platform: shows it at a
// grid size with the focus, renders it to an image and samples its cells,
// sends it mouse events, and records what it repaints.
class TerminalViewProbe : public QObject {
public:
    explicit TerminalViewProbe(zib::TerminalView& view)
        : _view(view) {}

    QSize sizeForGrid(int columns, int rows) const {
        const zib::TerminalFont& font = _view.terminalFont();
        return {columns * font.cellWidth() + 2 * zib::TerminalView::kMargin,
                rows * font.cellHeight() + 2 * zib::TerminalView::kMargin};
    }
    void showWithGrid(int columns, int rows) {
        _view.resize(sizeForGrid(columns, rows));
        _view.show();
        _view.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&_view));
        _view.setFocus();
        settle();
    }
    // Runs the event loop past the next frame.
    void settle() {
        QTest::qWait(2 * static_cast<int>(zib::TerminalFrameClock::kMaxInterval.count()));
        drainEvents();
    }

    QImage image() {
        settle();
        return _view.grab().toImage();
    }
    QColor cellCentre(const QImage& image, int row, int column) const {
        return image.pixelColor(_view.cellRect(row, column).center());
    }
    QColor cellCorner(const QImage& image, int row, int column) const {
        return image.pixelColor(_view.cellRect(row, column).topLeft());
    }
    // The pixel of a cell farthest from its background: the colour of the
    // glyph's strokes, whatever antialiasing did to their edges.
    QColor ink(const QImage& image, int row, int column, const QColor& background) const {
        const QRect cell = _view.cellRect(row, column);
        QColor farthest = background;
        int distance = -1;
        for (int y = cell.top(); y <= cell.bottom(); ++y) {
            for (int x = cell.left(); x <= cell.right(); ++x) {
                const QColor c = image.pixelColor(x, y);
                const int d = std::abs(c.red() - background.red()) +
                              std::abs(c.green() - background.green()) +
                              std::abs(c.blue() - background.blue());
                if (d > distance) {
                    distance = d;
                    farthest = c;
                }
            }
        }
        return farthest;
    }

    void mouse(QEvent::Type type, QPoint at, Qt::MouseButton button, Qt::MouseButtons buttons,
               Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QMouseEvent event(type, at, _view.mapToGlobal(at), button, buttons, modifiers);
        QCoreApplication::sendEvent(&_view, &event);
    }
    void click(QPoint at, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        mouse(QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton, modifiers);
        mouse(QEvent::MouseButtonRelease, at, Qt::LeftButton, Qt::NoButton, modifiers);
    }
    // As Qt delivers them: the second press of a double click is a double-click event.
    void doubleClick(QPoint at) {
        click(at);
        mouse(QEvent::MouseButtonDblClick, at, Qt::LeftButton, Qt::LeftButton);
        mouse(QEvent::MouseButtonRelease, at, Qt::LeftButton, Qt::NoButton);
    }
    void tripleClick(QPoint at) {
        doubleClick(at);
        click(at);
    }
    void drag(QPoint from, QPoint to, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        mouse(QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton, modifiers);
        mouse(QEvent::MouseMove, to, Qt::NoButton, Qt::LeftButton, modifiers);
        mouse(QEvent::MouseButtonRelease, to, Qt::LeftButton, Qt::NoButton, modifiers);
    }
    // notches up (positive) or down.
    void wheel(QPoint at, int notches, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QWheelEvent event(at, _view.mapToGlobal(at), QPoint(), QPoint(0, notches * 120), Qt::NoButton,
                          modifiers, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(&_view, &event);
    }

    // From now on, every region the view paints is recorded.
    void recordPaints() {
        _painted = QRegion();
        _paints = 0;
        _view.installEventFilter(this);
    }
    QRegion painted() const { return _painted; }
    int paintCount() const { return _paints; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == &_view && event->type() == QEvent::Paint) {
            _painted += static_cast<QPaintEvent*>(event)->region();
            ++_paints;
        }
        return false;
    }

private:
    zib::TerminalView& _view;
    QRegion _painted;
    int _paints = 0;
};

} // namespace zibtest
