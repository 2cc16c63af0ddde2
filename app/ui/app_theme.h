#pragma once

#include <QColor>

class QApplication;

namespace zib {

// The dark theme every screen of the application uses: its colours, and the
// palette and style sheet that give Qt's widgets the theme's look (screens,
// text, dividers, filled / outlined / text buttons, switches).
struct AppTheme {
    // Colours that carry meaning.
    static inline const QColor accent{0x0A, 0x84, 0xFF};      // selection, focus, waiting
    // The accent as the colour of text on the theme's dark surfaces, light
    // enough to read there (the accent itself is for fills).
    static inline const QColor accentText{0x40, 0x9C, 0xFF};
    static inline const QColor destructive{0xFF, 0x45, 0x3A}; // destructive confirmations
    static inline const QColor warning{0xFF, 0x9F, 0x0A};     // failures that need a look
    static inline const QColor secondaryText{0x98, 0x98, 0x9D};
    static inline const QColor panel{0x1E, 0x1E, 0x1E}; // screens, panels, the sidebar
    static inline const QColor divider{0x3A, 0x3A, 0x3A};
    static inline const QColor surface{0x2A, 0x2A, 0x2A};
    static inline const QColor background{0x12, 0x12, 0x12};
    static inline const QColor secondary{0x03, 0xDA, 0xC6};
    static inline const QColor streaming{0x30, 0xD1, 0x58}; // the tray's "streaming" green
    // Text sizes in device-independent pixels: the design's points are the
    // logical pixels of its screens, where a typographic point on a 96 dpi
    // desktop would be a third larger and overflow every fixed-size layout.
    static constexpr int bodyTextSize = 13;
    static constexpr int smallTextSize = 11;

    // Object names that pick a button's kind in the style sheet; a plain
    // QPushButton is a filled button.
    static inline const char* const outlinedButton = "outlined";
    static inline const char* const textButton = "text";
    static inline const char* const destructiveButton = "destructive";
    // The property that marks a label as small secondary text.
    static inline const char* const secondaryLabel = "secondary";

    // Applies the dark theme to the whole application: palette, fonts and
    // style sheet.
    static void applyDark(QApplication& application);
    // The style sheet alone.
    static QString darkStyleSheet();
};

} // namespace zib
