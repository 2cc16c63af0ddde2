/*
 * Works out the two opaque colours a cell is painted with. Each pen colour goes through resolve,
 * which looks up a palette index, takes RGB values as they are or falls back to the default;
 * colors then applies reverse video and, last, conceal or faint.
 */
#include "app/ui/terminal_palette.h"

#include <QRgb>
#include <utility>

namespace zib {

namespace {

constexpr std::array<QRgb, 16> kStandardColors = {
    0x1C1C1E, 0xD70015, 0x24A148, 0xC9A400, 0x0064D2, 0xA550D9, 0x3AA0C0, 0xC7C7CC,
    0x636366, 0xFF453A, 0x30D158, 0xFFD60A, 0x0A84FF, 0xBF5AF2, 0x64D2FF, 0xFFFFFF,
};
constexpr int kCubeStart = 16;
constexpr int kGreyStart = 232;
constexpr int kCubeLevels[] = {0, 95, 135, 175, 215, 255};
constexpr int kFirstGrey = 8;
constexpr int kGreyStep = 10;

QColor blend(const QColor& over, const QColor& under, float amount) {
    return QColor::fromRgbF(over.redF() * amount + under.redF() * (1 - amount),
                            over.greenF() * amount + under.greenF() * (1 - amount),
                            over.blueF() * amount + under.blueF() * (1 - amount));
}

constexpr float kFaintStrength = 0.5F;

} // namespace

QColor TerminalPalette::indexed(int index) {
    if (index < kCubeStart) {
        return QColor::fromRgb(kStandardColors[static_cast<std::size_t>(index)]);
    }
    if (index < kGreyStart) {
        const int cube = index - kCubeStart;
        // The offset is read as three base-6 digits, red first: index 110 gives 94, digits 2, 3
        // and 4, and so the levels 135, 175 and 215.
        return {kCubeLevels[cube / 36], kCubeLevels[(cube / 6) % 6], kCubeLevels[cube % 6]};
    }
    const int grey = kFirstGrey + (index - kGreyStart) * kGreyStep;
    return {grey, grey, grey};
}

QColor TerminalPalette::resolve(const terminal::TerminalColor& color, const QColor& fallback) {
    switch (color.kind()) {
    case terminal::TerminalColor::Kind::palette:
        return indexed(color.index());
    case terminal::TerminalColor::Kind::rgb:
        return {color.red(), color.green(), color.blue()};
    case terminal::TerminalColor::Kind::defaultColor:
        break;
    }
    return fallback;
}

TerminalPalette::CellColors TerminalPalette::colors(const terminal::TerminalPen& pen, bool screenReversed) {
    CellColors colors{resolve(pen.foreground, defaultForeground), resolve(pen.background, defaultBackground)};
    // The swap comes before conceal and faint because both work against the background that is
    // really painted. Two reversals compare equal and leave the colours alone.
    if (static_cast<bool>(pen.reverse) != screenReversed) {
        std::swap(colors.foreground, colors.background);
    }
    if (pen.conceal) {
        colors.foreground = colors.background;
    } else if (pen.faint) {
        // Faint text moves halfway to its background, so it dims on a dark cell and lightens on a
        // light one.
        colors.foreground = blend(colors.foreground, colors.background, kFaintStrength);
    }
    return colors;
}

} // namespace zib
