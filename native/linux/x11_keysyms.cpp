/*
 * Decides by value ranges alone which numbers can be typed as keysyms and which keysym a character
 * gets. Both functions share one scalar value test, so the Unicode keysyms made by the second are
 * accepted by the first.
 */
#include "native/linux/x11_keysyms.h"

namespace zib::native {

namespace {

constexpr std::int64_t kNoSymbol = 0;
constexpr std::int64_t kVoidSymbol = 0xFFFFFF;
constexpr std::int64_t kLastKeysym = 0x1FFFFFFF;
constexpr std::int64_t kUnicodeKeysymBase = 0x1000000;
constexpr std::int64_t kFirstVendorKeysym = 0x10000000;
constexpr char32_t kLastCodePoint = 0x10FFFF;
constexpr char32_t kFirstSurrogate = 0xD800;
constexpr char32_t kLastSurrogate = 0xDFFF;

bool isScalarValue(std::int64_t codePoint) {
    return codePoint >= 0 && codePoint <= kLastCodePoint &&
           (codePoint < kFirstSurrogate || codePoint > kLastSurrogate);
}

bool isLatin1Printable(char32_t codePoint) {
    return (codePoint >= 0x20 && codePoint <= 0x7E) || (codePoint >= 0xA0 && codePoint <= 0xFF);
}

} // namespace

bool isTypableKeysym(std::int64_t value) {
    // The wide signed parameter lets negative and oversized numbers be refused here instead of
    // wrapping into the range.
    if (value <= kNoSymbol || value > kLastKeysym || value == kVoidSymbol) {
        return false;
    }
    if (value >= kUnicodeKeysymBase && value < kFirstVendorKeysym) {
        // 0x10020AC is tested as code point 0x20AC and passes; 0x100D800 names a surrogate and
        // fails.
        return isScalarValue(value - kUnicodeKeysymBase);
    }
    return true;
}

std::optional<std::uint32_t> keysymForCharacter(char32_t codePoint) {
    if (codePoint == U'\n' || codePoint == U'\r') {
        return kReturnKeysym;
    }
    if (codePoint == U'\t') {
        return kTabKeysym;
    }
    if (isLatin1Printable(codePoint)) {
        return codePoint;
    }
    // The C0 and C1 control characters and DEL type nothing.
    if (codePoint < 0xA0 || !isScalarValue(codePoint)) {
        return std::nullopt;
    }
    // U+20AC becomes 0x10020AC, while U+00E9 has already returned as plain 0xE9.
    return static_cast<std::uint32_t>(kUnicodeKeysymBase + codePoint);
}

} // namespace zib::native
