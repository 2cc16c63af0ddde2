/*
 * Compares the encoder's output with exact texts, since a canonical form is only useful if equal
 * values give equal bytes. The tables cover the order of keys, the escapes in strings and the way
 * integers and reals are written. The last test takes values that JSON text cannot hold and
 * expects std::invalid_argument for each.
 */
#include "protocol/canonical_json.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

using namespace zib::protocol;
using nlohmann::json;

namespace {

TEST(CanonicalJson, SortsKeysByUtf16CodeUnitsAtEveryLevelAndKeepsListOrder) {
    struct Case {
        const char* input; // JSON text
        const char* expected;
    };
    // Keys are ordered as text: "Z" (5A) comes before "a" (61), "b" before the longer "ba", "10"
    // before "9", and the empty key first.
    const Case cases[] = {
        {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
        {R"({"a":1,"Z":2,"ba":3,"b":4})", R"({"Z":2,"a":1,"b":4,"ba":3})"},
        {"{}", "{}"},
        {R"({"k":null})", R"({"k":null})"},
        {R"({"o":{"y":[{"d":1,"c":2},3,"x"],"x":true}})", R"({"o":{"x":true,"y":[{"c":2,"d":1},3,"x"]}})"},
        {R"([3,1,2])", R"([3,1,2])"},
        // A character outside the basic plane is a surrogate pair in UTF-16
        // (0xD83D...), so it sorts before U+E000..U+FFFF although its code
        // point (and UTF-8 bytes) are larger; U+D7FF still sorts before it.
        {"{\"\xEE\x80\x80\":1,\"\xF0\x9F\x98\x80\":2,\"\xEF\xBF\xBF\":3,\"\xED\x9F\xBF\":4,\"\xC3\xA9\":5}",
         "{\"\xC3\xA9\":5,\"\xED\x9F\xBF\":4,\"\xF0\x9F\x98\x80\":2,\"\xEE\x80\x80\":1,\"\xEF\xBF\xBF\":3}"},
        {"{\"\xF0\x9F\x98\x81\":1,\"\xF0\x9F\x98\x80\":2,\"\xF0\x90\x80\x80\":3}",
         "{\"\xF0\x90\x80\x80\":3,\"\xF0\x9F\x98\x80\":2,\"\xF0\x9F\x98\x81\":1}"},
        {R"({"":1,"10":2,"9":3,"1":4})", R"({"":1,"1":4,"10":2,"9":3})"},
    };
    for (const auto& c : cases) {
        // nlohmann::json already keeps its keys in byte order, so the cases with surrogate pairs
        // are the ones that show the encoder sorting for itself.
        EXPECT_EQ(canonicalJsonEncode(json::parse(c.input)), c.expected) << c.input;
    }
}

TEST(CanonicalJson, EscapesOnlyQuotesBackslashesAndControlCharacters) {
    // The NUL is added as a single character, because a literal converted to std::string ends at
    // its first NUL.
    const std::string text =
        std::string("q\" b\\ \b\t\n\f\r ") + '\0' + "\x01\x1f\x7f / \xC3\xA9 \xF0\x9F\x98\x80";
    const std::string expected =
        "\"q\\\" b\\\\ \\b\\t\\n\\f\\r \\u0000\\u0001\\u001f\x7f / \xC3\xA9 \xF0\x9F\x98\x80\"";
    EXPECT_EQ(canonicalJsonEncode(text), expected);
    // Keys are escaped by the same rules as values.
    EXPECT_EQ(canonicalJsonEncode(json{{"\n", "\x1b"}}), "{\"\\n\":\"\\u001b\"}");
}

TEST(CanonicalJson, WritesIntegersInDecimalAndRealsInShortestRoundTripForm) {
    struct Case {
        json value;
        const char* expected;
    };
    // The extreme integers would lose digits if they went through a double. Reals keep a fraction,
    // so 2.0 differs from 2, and minus zero keeps its sign. The exponent form starts at 1e21 on
    // the large side, where 1e20 is still written out, and at 1e-7 on the small side, where
    // 0.000001 is still plain.
    const Case cases[] = {
        {0, "0"},
        {-42, "-42"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
        {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
        {2.0, "2.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {-2.5, "-2.5"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1700000000.123, "1700000000.123"},
        {1e20, "100000000000000000000.0"},
        {1e21, "1e+21"},
        {1.5e300, "1.5e+300"},
        {0.000001, "0.000001"},
        {1e-7, "1e-7"},
        {-1.25e-7, "-1.25e-7"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(canonicalJsonEncode(c.value), c.expected) << c.expected;
    }
    // A text written with a fraction stays a real, without one an integer.
    EXPECT_EQ(canonicalJsonEncode(json::parse(R"({"a":2.0,"b":2,"c":1E2})")), R"({"a":2.0,"b":2,"c":100.0})");
}

TEST(CanonicalJson, RefusesValuesJsonCannotCarry) {
    // The last value hides an infinity inside an object in a list, so the check must reach every
    // level and not just the outermost value.
    const json cases[] = {
        json("\xC3"),                                  // truncated sequence
        json("\xED\xA0\x80"),                          // an encoded surrogate
        json{{"\xFF", 1}},                             // broken key
        json(std::nan("")),                            //
        json(std::numeric_limits<double>::infinity()), //
        json::binary({1, 2}),                          //
        json::array({json{{"deep", -std::numeric_limits<double>::infinity()}}}),
    };
    for (const auto& value : cases) {
        EXPECT_THROW(canonicalJsonEncode(value), std::invalid_argument);
    }
}

} // namespace
