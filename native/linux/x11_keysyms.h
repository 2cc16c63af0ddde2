#pragma once

#include <cstdint>
#include <optional>

// The X11 keysyms the input injection plug-in names, and its two rules about
// keysyms: which values can be typed at all, and which keysym types a given
// character. Pure functions; any thread.
namespace zib::native {

constexpr std::uint32_t kTabKeysym = 0xFF09;
constexpr std::uint32_t kReturnKeysym = 0xFF0D;
constexpr std::uint32_t kShiftLKeysym = 0xFFE1;
constexpr std::uint32_t kShiftRKeysym = 0xFFE2;
constexpr std::uint32_t kControlLKeysym = 0xFFE3;
constexpr std::uint32_t kAltLKeysym = 0xFFE9;
constexpr std::uint32_t kSuperLKeysym = 0xFFEB;

// Whether value is a keysym that a key can be made to type: a value of the
// 29-bit keysym space other than NoSymbol (0) and VoidSymbol (0xFFFFFF), and
// outside the reserved values between the Unicode keysyms and the vendor
// keysyms. A Unicode keysym (0x1000000 + code point) must name a Unicode
// scalar value: no surrogate, nothing above 0x10FFFF.
bool isTypableKeysym(std::int64_t value);

// The keysym that types codePoint: Latin-1 characters are their own keysyms,
// every other character its Unicode keysym; a line break (CR or LF) is
// Return and a tab is Tab. Other control characters and values that are no
// Unicode scalar value type nothing (nullopt).
std::optional<std::uint32_t> keysymForCharacter(char32_t codePoint);

} // namespace zib::native
