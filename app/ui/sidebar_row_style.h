#pragma once

#include "app/ui/app_theme.h"

#include <QColor>

namespace zib {

// What the sidebar's rows (sessions, destinations) share: their inner
// padding and their fill, blue while selected (as the icon buttons are),
// grey while the pointer rests on them.
struct SidebarRowStyle {
    static constexpr int kPadding = 8;
    static constexpr qreal kSelectedAlpha = 0.18;
    static constexpr qreal kHoveredAlpha = 0.60;

    static QColor fill(bool selected, bool hovered) {
        QColor colour = Qt::transparent;
        if (selected) {
            colour = AppTheme::accent;
            colour.setAlphaF(kSelectedAlpha);
        } else if (hovered) {
            colour = AppTheme::divider;
            colour.setAlphaF(kHoveredAlpha);
        }
        return colour;
    }
};

} // namespace zib
