/*
 * Prepares in the constructor what is needed to place text on a grid: the four faces, their ASCII
 * glyphs and the cell's measures. The measures come from the regular face and hold for the other
 * faces too, so bold and italic text keeps to the same columns. Nothing changes afterwards; glyph
 * answers from the table or asks the raw font.
 */
#include "app/ui/terminal_font.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <algorithm>
#include <cmath>

namespace zib {

namespace {

quint32 lookUpGlyph(const QRawFont& font, char32_t character) {
    // Characters beyond the basic plane (emoji among them) take the fallback path.
    if (character > 0xFFFF || !font.supportsCharacter(static_cast<uint>(character))) {
        return 0;
    }
    const QChar c(static_cast<char16_t>(character));
    quint32 glyph = 0;
    int count = 1;
    // count goes in as the room in glyph and comes back as the number written; anything but one
    // glyph counts as none.
    return font.glyphIndexesForChars(&c, 1, &glyph, &count) && count == 1 ? glyph : 0;
}

} // namespace

QFont TerminalFont::systemMonospace(int pixelSize) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setStyleHint(QFont::Monospace);
    font.setFixedPitch(true);
    font.setPixelSize(pixelSize);
    // Kerning would pull neighbouring glyphs off their cells.
    font.setKerning(false);
    return font;
}

TerminalFont::TerminalFont(int pixelSize) {
    const QFont base = systemMonospace(pixelSize);
    // The face number is a set of bits: 3 is bold (1) and italic (2) together.
    for (int face = regular; face <= boldItalic; ++face) {
        QFont font = base;
        font.setBold((face & bold) != 0);
        font.setItalic((face & italic) != 0);
        _fonts[static_cast<std::size_t>(face)] = font;
        _rawFonts[static_cast<std::size_t>(face)] = QRawFont::fromFont(font);
        for (char32_t c = kFirstCached; c <= kLastCached; ++c) {
            _asciiGlyphs[static_cast<std::size_t>(face)][c - kFirstCached] =
                lookUpGlyph(_rawFonts[static_cast<std::size_t>(face)], c);
        }
    }
    // Qt's fallbacks would draw emoji from the first font with a plain
    // outline of them; fontconfig's "emoji" family has them in colour.
    _emojiFont.setFamily(QStringLiteral("emoji"));
    _emojiFont.setPixelSize(pixelSize);
    const QFontMetricsF metrics(_fonts[regular]);
    // The advance is rounded but ascent and descent are rounded up, so that glyphs aren't cut:
    // 8.4, 12.3 and 3.1 give a cell 8 wide and 13 + 4 = 17 high.
    _cellWidth = std::max(1, static_cast<int>(std::lround(metrics.horizontalAdvance(QLatin1Char('M')))));
    _ascent = std::max(1, static_cast<int>(std::ceil(metrics.ascent())));
    _cellHeight = _ascent + std::max(1, static_cast<int>(std::ceil(metrics.descent())));
    _lineWidth = std::max(1, static_cast<int>(std::lround(metrics.lineWidth())));
    // Keeps the underline inside the cell: height 17, ascent 13 and line width 1 allow 1 to 3. The
    // inner max matters because std::clamp needs an upper bound no lower than the lower one.
    _underlinePosition = std::clamp(static_cast<int>(std::lround(metrics.underlinePos())), 1,
                                    std::max(1, _cellHeight - _ascent - _lineWidth));
    _strikePosition = std::clamp(static_cast<int>(std::lround(metrics.strikeOutPos())), 1, _ascent);
}

bool TerminalFont::isEmoji(std::u32string_view glyph) {
    // The selector follows the character it applies to, so the whole glyph is searched: U+2764
    // alone is no emoji, U+2764 U+FE0F is.
    return !glyph.empty() && ((glyph.front() >= kFirstEmoji && glyph.front() <= kLastEmoji) ||
                              glyph.find(kEmojiPresentation) != std::u32string_view::npos);
}

quint32 TerminalFont::glyph(Face face, char32_t character) const {
    if (character >= kFirstCached && character <= kLastCached) {
        return _asciiGlyphs[static_cast<std::size_t>(face)][character - kFirstCached];
    }
    return lookUpGlyph(_rawFonts[static_cast<std::size_t>(face)], character);
}

} // namespace zib
