#pragma once

#include <QFont>
#include <QRawFont>
#include <QtGlobal>
#include <array>
#include <string_view>

namespace zib {

// The terminal view's font and the grid it makes: the system's monospace font
// (fontconfig's "monospace") at a pixel size, in its regular, bold, italic and
// bold italic faces, and the cell every glyph is placed in. A cell is as wide
// as the font's advance, rounded to whole pixels so that columns line up on
// the pixel grid, and as tall as the font's ascent plus descent. Characters
// the font lacks (CJK, emoji, symbols) are drawn with the fallback fonts Qt
// finds through fontconfig, in the QFont of the same face. Owned by a
// terminal view; main thread only.
class TerminalFont {
public:
    enum Face { regular = 0, bold = 1, italic = 2, boldItalic = 3 };

    explicit TerminalFont(int pixelSize);

    static Face face(bool isBold, bool isItalic) {
        return static_cast<Face>((isBold ? 1 : 0) | (isItalic ? 2 : 0));
    }

    // The face with fallbacks, for drawText.
    const QFont& font(Face face) const { return _fonts[face]; }
    // The font emoji are drawn with: a glyph isEmoji() when it is one of
    // the pictographs of the supplementary planes (U+1F000 to U+1FAFF) or
    // asks for emoji presentation (U+FE0F).
    const QFont& emojiFont() const { return _emojiFont; }
    static bool isEmoji(std::u32string_view glyph);
    // The face alone, for glyph runs placed on the grid.
    const QRawFont& rawFont(Face face) const { return _rawFonts[face]; }
    // The face's glyph for a character, 0 when it has none (the character
    // is then drawn with the fallback fonts).
    quint32 glyph(Face face, char32_t character) const;

    int cellWidth() const { return _cellWidth; }
    int cellHeight() const { return _cellHeight; }
    // From a cell's top to the text's baseline.
    int ascent() const { return _ascent; }
    // Where underlines go below the baseline, and how thick lines are.
    int underlinePosition() const { return _underlinePosition; }
    // Where strike-through goes above the baseline.
    int strikePosition() const { return _strikePosition; }
    int lineWidth() const { return _lineWidth; }

    // The system's monospace family at pixelSize.
    static QFont systemMonospace(int pixelSize);

private:
    std::array<QFont, 4> _fonts;
    std::array<QRawFont, 4> _rawFonts;
    QFont _emojiFont;
    static constexpr char32_t kFirstEmoji = 0x1F000;
    static constexpr char32_t kLastEmoji = 0x1FAFF;
    static constexpr char32_t kEmojiPresentation = 0xFE0F;
    // Each face's glyphs for printable ASCII, looked up once: nearly every
    // cell shows one of them.
    static constexpr char32_t kFirstCached = 0x20;
    static constexpr char32_t kLastCached = 0x7E;
    std::array<std::array<quint32, kLastCached - kFirstCached + 1>, 4> _asciiGlyphs{};
    int _cellWidth = 1;
    int _cellHeight = 1;
    int _ascent = 1;
    int _underlinePosition = 1;
    int _strikePosition = 1;
    int _lineWidth = 1;
};

} // namespace zib
