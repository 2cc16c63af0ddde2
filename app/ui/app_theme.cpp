/*
 * Gives the whole application its dark look in two layers: a palette for the standard colour roles
 * and a style sheet for the widget rules. applyDark() installs both along with the body font size,
 * and darkStyleSheet() fills a template with the theme's colours and names. Widgets opt into the
 * special button and label styles through their object name or a property.
 */
#include "app/ui/app_theme.h"

#include <QApplication>
#include <QFont>
#include <QPalette>

namespace zib {

namespace {

// Gives "#rrggbb"; a colour's own alpha is dropped.
QString rgb(const QColor& colour) {
    return colour.name(QColor::HexRgb);
}

// The alpha is a fraction from 0 to 1 and replaces the colour's own, so one accent colour serves
// for both a faint fill (0.08) and a stronger border (0.30).
QString rgba(const QColor& colour, double alpha) {
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(colour.red())
        .arg(colour.green())
        .arg(colour.blue())
        .arg(alpha);
}

} // namespace

// The body text's size comes from the application's font, not from the style
// sheet: a size there would override every widget's own font (a title, the
// pairing code).
QString AppTheme::darkStyleSheet() {
    // Each arg() call replaces every occurrence of the lowest-numbered marker left, so the calls
    // must keep the order %1 to %14; swapping two would put a colour where a name belongs. %6, the
    // divider, thus also colours disabled buttons and scroll bar handles. Frame shapes 4 and 5 are
    // QFrame's horizontal and vertical lines.
    return QStringLiteral(R"(
QWidget { background-color: %1; color: white; }
QLabel[%3="true"] { color: %4; font-size: %5px; }
QFrame[frameShape="4"], QFrame[frameShape="5"] { color: %6; background-color: %6; border: none; max-height: 1px; }
QPushButton { background-color: %7; color: white; font-weight: 500; padding: 8px 16px; border: 1px solid transparent; border-radius: 6px; }
QPushButton:disabled { background-color: %6; color: %4; }
QPushButton#%8 { background-color: %9; color: %2; border: 1px solid %10; }
QPushButton#%11 { background-color: %12; color: %2; padding: 8px 12px; font-weight: normal; }
QPushButton#%13 { background-color: %14; color: white; }
QCheckBox::indicator { width: 14px; height: 14px; border: 1px solid %4; border-radius: 3px; }
QCheckBox::indicator:checked { background-color: %7; border-color: %7; }
QScrollBar { background-color: transparent; border: none; }
QScrollBar:vertical { width: 10px; }
QScrollBar:horizontal { height: 10px; }
QScrollBar::handle { background-color: %6; border-radius: 3px; margin: 2px; }
QScrollBar::handle:vertical { min-height: 24px; }
QScrollBar::handle:horizontal { min-width: 24px; }
QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none; }
QScrollBar::add-page, QScrollBar::sub-page { background-color: transparent; }
)")
        .arg(rgb(panel))
        .arg(rgb(accentText))
        .arg(QLatin1String(secondaryLabel))
        .arg(rgb(secondaryText))
        .arg(smallTextSize)
        .arg(rgb(divider))
        .arg(rgb(accent))
        .arg(QLatin1String(outlinedButton))
        .arg(rgba(accent, 0.08))
        .arg(rgba(accent, 0.30))
        .arg(QLatin1String(textButton))
        .arg(rgba(secondaryText, 0.10))
        .arg(QLatin1String(destructiveButton))
        .arg(rgb(destructive));
}

void AppTheme::applyDark(QApplication& application) {
    // Covers roles the style sheet does not set, such as the selection, placeholder and link
    // colours.
    QPalette palette;
    palette.setColor(QPalette::Window, panel);
    palette.setColor(QPalette::WindowText, Qt::white);
    palette.setColor(QPalette::Base, background);
    palette.setColor(QPalette::AlternateBase, surface);
    palette.setColor(QPalette::Text, Qt::white);
    palette.setColor(QPalette::Button, surface);
    palette.setColor(QPalette::ButtonText, Qt::white);
    palette.setColor(QPalette::Highlight, accent);
    palette.setColor(QPalette::HighlightedText, Qt::black);
    palette.setColor(QPalette::PlaceholderText, secondaryText);
    palette.setColor(QPalette::ToolTipBase, surface);
    palette.setColor(QPalette::ToolTipText, Qt::white);
    palette.setColor(QPalette::Link, accent);
    application.setPalette(palette);
    // Starts from the current font, so the family stays and only the size changes.
    QFont font = application.font();
    font.setPixelSize(bodyTextSize);
    application.setFont(font);
    application.setStyleSheet(darkStyleSheet());
}

} // namespace zib
