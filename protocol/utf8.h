#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

// UTF-8 helpers of the protocol library. The wire protocol counts text lengths
// in UTF-16 code units or in code points while our texts are UTF-8; these
// functions count and decode without converting whole texts.
namespace zib::protocol::utf8 {

// True for a continuation byte (bit pattern 10xxxxxx).
constexpr bool isContinuationByte(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// Code points of a valid UTF-8 text (bytes that start a character).
std::size_t codePointCount(std::string_view text);

// UTF-16 code units of a valid UTF-8 text: one per character, two for a
// character outside the basic plane (a four-byte sequence).
std::size_t utf16Length(std::string_view text);

// Decodes the character at pos and advances pos past it. None for a malformed
// sequence (overlong, surrogate, beyond U+10FFFF, truncated); pos is then left
// unchanged.
std::optional<char32_t> decodeNext(std::string_view text, std::size_t& pos);

// True when text is well-formed UTF-8.
bool isValid(std::string_view text);

} // namespace zib::protocol::utf8
