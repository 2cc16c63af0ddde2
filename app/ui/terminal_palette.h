#pragma once

#include "terminal/terminal_pen.h"

#include <QColor>
#include <array>

namespace zib {

// The terminal view's dark colour theme, and how a cell's pen becomes the two
// colours it is painted with. The sixteen standard colours follow the
// application's dark theme (its red, green, blue and accents), with normal
// colours a step darker than their bright forms so that both stay readable on
// black:
//
//   index  colour    normal   bright (8 + index)
//   0      black     #1C1C1E  #636366
//   1      red       #D70015  #FF453A
//   2      green     #24A148  #30D158
//   3      yellow    #C9A400  #FFD60A
//   4      blue      #0064D2  #0A84FF
//   5      magenta   #A550D9  #BF5AF2
//   6      cyan      #3AA0C0  #64D2FF
//   7      white     #C7C7CC  #FFFFFF
//
// Indices 16-231 are the 6x6x6 colour cube (levels 0, 95, 135, 175, 215, 255),
// 232-255 the greys from 8 to 238 in steps of 10, as programs expect of a
// 256-colour terminal. Default text is #E5E5EA on black, the terminal area's
// colour. Stateless.
class TerminalPalette {
public:
    static inline const QColor defaultForeground{0xE5, 0xE5, 0xEA};
    static inline const QColor defaultBackground{0x00, 0x00, 0x00};
    static inline const QColor cursor{0xE5, 0xE5, 0xEA};
    // Selected cells: the accent blue over the cell's own background.
    static inline const QColor selection{0x0A, 0x84, 0xFF, 0x8C};

    struct CellColors {
        QColor foreground;
        QColor background;
    };

    // The colour of a palette entry (0-255).
    static QColor indexed(int index);
    // The colours a cell is painted with: its pen's colours (defaults
    // filled in), swapped for reverse video (the pen's, or the whole
    // screen's, which cancel each other), text at half strength when faint
    // and in the background's colour when concealed.
    static CellColors colors(const terminal::TerminalPen& pen, bool screenReversed);

private:
    static QColor resolve(const terminal::TerminalColor& color, const QColor& fallback);
};

} // namespace zib
