#pragma once

#include <cstdint>

namespace zib::terminal {

// A foreground or background colour as the program chose it: the terminal's
// default, an entry of the 256-colour palette (0-7 the standard colours, 8-15
// their bright forms, 16-231 the colour cube, 232-255 the greys) or a 24-bit
// colour. The view maps it to what it paints. Four bytes, so that cells stay
// small.
class TerminalColor {
public:
    enum class Kind : std::uint8_t { defaultColor, palette, rgb };

    constexpr TerminalColor() = default;
    static constexpr TerminalColor palette(std::uint8_t index) { return {Kind::palette, index, 0, 0}; }
    static constexpr TerminalColor rgb(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
        return {Kind::rgb, red, green, blue};
    }

    constexpr Kind kind() const { return _kind; }
    constexpr bool isDefault() const { return _kind == Kind::defaultColor; }
    // The palette entry of a palette colour.
    constexpr std::uint8_t index() const { return _first; }
    // The components of a 24-bit colour.
    constexpr std::uint8_t red() const { return _first; }
    constexpr std::uint8_t green() const { return _second; }
    constexpr std::uint8_t blue() const { return _third; }

    constexpr bool operator==(const TerminalColor&) const = default;

private:
    constexpr TerminalColor(Kind kind, std::uint8_t first, std::uint8_t second, std::uint8_t third)
        : _kind(kind)
        , _first(first)
        , _second(second)
        , _third(third) {}

    Kind _kind = Kind::defaultColor;
    std::uint8_t _first = 0;
    std::uint8_t _second = 0;
    std::uint8_t _third = 0;
};

enum class TerminalUnderline : std::uint8_t { none, single, doubleLine, curly };

// How a glyph is drawn: what the program set with SGR (colours and styles),
// the character protection of DECSCA, and the hyperlink of OSC 8. The engine
// holds the pen the next glyph is written with; every cell keeps a copy.
// Twelve bytes.
struct TerminalPen {
    TerminalColor foreground;
    TerminalColor background;
    // An id in the hyperlink table of the cell's screen, 0 for none.
    std::uint16_t link = 0;
    std::uint16_t bold : 1 = 0;
    std::uint16_t faint : 1 = 0;
    std::uint16_t italic : 1 = 0;
    std::uint16_t underline : 2 = 0; // a TerminalUnderline
    std::uint16_t blink : 1 = 0;
    std::uint16_t reverse : 1 = 0;
    std::uint16_t strike : 1 = 0;
    std::uint16_t conceal : 1 = 0;
    // Kept by a selective erase (DECSED, DECSEL).
    std::uint16_t isProtected : 1 = 0;

    TerminalUnderline underlineStyle() const { return static_cast<TerminalUnderline>(underline); }

    bool operator==(const TerminalPen&) const = default;
};

static_assert(sizeof(TerminalColor) == 4);
static_assert(sizeof(TerminalPen) == 12);

} // namespace zib::terminal
