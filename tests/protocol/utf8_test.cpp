/*
 * Checks UTF-8 counting, in code points and in UTF-16 units, and validation. The counting cases
 * use well-formed text only; malformed bytes appear only in the validation cases.
 */
#include "protocol/utf8.h"

#include <gtest/gtest.h>

using namespace zib::protocol;

namespace {

TEST(Utf8, CountsCodePointsAndUtf16CodeUnits) {
    struct Case {
        std::string text;
        std::size_t codePoints;
        std::size_t codeUnits;
    };
    // The two counts part above U+FFFF, where UTF-16 needs a surrogate pair: the emoji and x are 2
    // code points but 3 units. U+FFFF itself still takes one unit.
    const Case cases[] = {
        {"", 0, 0},
        {"abc", 3, 3},
        {"\xC3\xA9\xE2\x82\xAC", 2, 2},         // é €
        {"\xF0\x9F\x98\x80x", 2, 3},            // 😀 x
        {"\xF4\x8F\xBF\xBF\xEF\xBF\xBF", 2, 3}, // U+10FFFF U+FFFF
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8::codePointCount(c.text), c.codePoints) << c.text;
        EXPECT_EQ(utf8::utf16Length(c.text), c.codeUnits) << c.text;
    }
}

TEST(Utf8, AcceptsOnlyWellFormedSequences) {
    struct Case {
        std::string text;
        bool valid;
    };
    // The last two rows hold a lead byte for a five-byte form, which UTF-8 does not allow, and a
    // two-byte lead followed by an ASCII character.
    const Case cases[] = {
        {"plain", true},
        {"\xC3\xA9\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", true},
        {"\xC0\x80", false},         // overlong NUL
        {"\xE0\x80\xAF", false},     // overlong '/'
        {"\xED\xA0\x80", false},     // surrogate U+D800
        {"\xF4\x90\x80\x80", false}, // beyond U+10FFFF
        {"\xE2\x82", false},         // truncated
        {"\x80", false},             // lone continuation byte
        {"\xF8\x88\x80\x80\x80", false},
        {"a\xC3(", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8::isValid(c.text), c.valid) << testing::PrintToString(c.text);
    }
}

} // namespace
