/*
 * Counts characters by their first bytes and decodes them with full checks. The two counting
 * functions look at single bytes and trust the text to be valid, while isValid runs decodeNext
 * over the whole text and stops at the first failure.
 */
#include "protocol/utf8.h"

namespace zib::protocol::utf8 {

namespace {

// Bytes from here up start characters beyond U+FFFF, which take a surrogate pair in UTF-16.
constexpr unsigned char kFourByteLead = 0xF0;

// Length of the sequence a lead byte starts, with the smallest code point that
// length may encode (anything lower is overlong); 0 for a byte that cannot lead.
struct Lead {
    std::size_t length;
    char32_t minimum;
    char32_t bits;
};

// The masks split off the length marker and keep the payload bits: 0xE2 gives length 3, minimum
// 0x800 and bits 2. Leads 0xF5 to 0xF7 pass here and fail the upper limit in decodeNext.
Lead leadOf(unsigned char byte) {
    if (byte < 0x80) {
        return {1, 0, byte};
    }
    if ((byte & 0xE0) == 0xC0) {
        return {2, 0x80, char32_t(byte & 0x1F)};
    }
    if ((byte & 0xF0) == 0xE0) {
        return {3, 0x800, char32_t(byte & 0x0F)};
    }
    if ((byte & 0xF8) == 0xF0) {
        return {4, 0x10000, char32_t(byte & 0x07)};
    }
    return {0, 0, 0};
}

} // namespace

std::size_t codePointCount(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text) {
        count += isContinuationByte(static_cast<unsigned char>(c)) ? 0 : 1;
    }
    return count;
}

std::size_t utf16Length(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        count += isContinuationByte(byte) ? 0 : (byte >= kFourByteLead ? 2 : 1);
    }
    return count;
}

std::optional<char32_t> decodeNext(std::string_view text, std::size_t& pos) {
    if (pos >= text.size()) {
        return std::nullopt;
    }
    const Lead lead = leadOf(static_cast<unsigned char>(text[pos]));
    // The length test keeps the reads in the loop below inside text.
    if (lead.length == 0 || text.size() - pos < lead.length) {
        return std::nullopt;
    }
    char32_t codePoint = lead.bits;
    for (std::size_t i = 1; i < lead.length; ++i) {
        const auto byte = static_cast<unsigned char>(text[pos + i]);
        if (!isContinuationByte(byte)) {
            return std::nullopt;
        }
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        codePoint = (codePoint << 6) | (byte & 0x3F);
    }
    const bool surrogate = codePoint >= 0xD800 && codePoint <= 0xDFFF;
    // C0 80, for example, decodes to 0, below the two-byte minimum 0x80, and is refused as
    // overlong.
    if (codePoint < lead.minimum || surrogate || codePoint > 0x10FFFF) {
        return std::nullopt;
    }
    pos += lead.length;
    return codePoint;
}

bool isValid(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (!decodeNext(text, pos)) {
            return false;
        }
    }
    return true;
}

} // namespace zib::protocol::utf8
