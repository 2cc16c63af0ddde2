#pragma once

#include <QColor>
#include <QRectF>
#include <QWidget>

class QPainter;

namespace zib {

// The symbols of the onboarding, settings and recovery screens, drawn as
// vector shapes so they stay sharp at every size and need no icon theme.
enum class SymbolIcon {
    check,           // a filled circle with a check mark: done, granted
    clock,           // timed out
    warning,         // a triangle with an exclamation mark: failed
    trash,           // forget
    externalLink,    // opens outside the application
    general,         // a gear: the general settings
    support,         // a question mark in a circle
    about,           // an "i" in a circle
    screenRecording, // a display
    accessibility,   // a figure with open arms
};

// Draws the symbol into box (a square) in colour.
void paintSymbolIcon(QPainter& painter, SymbolIcon icon, const QRectF& box, const QColor& colour);

// A symbol as a widget of a fixed square size.
class SymbolIconLabel : public QWidget {
public:
    SymbolIconLabel(SymbolIcon icon, const QColor& colour, int size, QWidget* parent = nullptr);

    void setIcon(SymbolIcon icon, const QColor& colour);
    SymbolIcon icon() const { return _icon; }
    QColor colour() const { return _colour; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    SymbolIcon _icon;
    QColor _colour;
};

} // namespace zib
