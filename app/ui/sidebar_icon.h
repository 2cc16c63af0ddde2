#pragma once

#include <QColor>
#include <QRectF>

class QPainter;

namespace zib {

// The small line icons of the terminal window's sidebar, drawn as vector
// shapes so they stay sharp at every size and need no icon theme.
enum class SidebarIcon {
    sidebar,  // a panel with its left column: show or hide the sidebar
    plus,     // a new terminal
    settings, // a gear
    more,     // three dots: a row's actions
    phone,    // a phone holds the session
};

// Draws the icon into box (a square) in colour.
void paintSidebarIcon(QPainter& painter, SidebarIcon icon, const QRectF& box, const QColor& colour);

} // namespace zib
