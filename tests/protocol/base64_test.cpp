/*
 * Decodes a table of texts and encodes the accepted ones back, expecting nothing for a text that
 * departs from padded base64 in the standard alphabet.
 */
#include "protocol/base64.h"

#include <gtest/gtest.h>

using namespace zib::protocol;

namespace {

TEST(Base64, RoundTripsAndRejectsAnythingButTheStrictStandardForm) {
    struct Case {
        std::string text;
        std::optional<Bytes> bytes;
    };
    const Case cases[] = {
        {"", Bytes{}},
        {"Zg==", Bytes{'f'}},
        {"Zm8=", Bytes{'f', 'o'}},
        {"Zm9v", Bytes{'f', 'o', 'o'}},
        {"+/8=", Bytes{0xfb, 0xff}},
        {"-_8=", std::nullopt},   // URL-safe alphabet
        {"Zg", std::nullopt},     // padding missing
        {"Zm9v\n", std::nullopt}, // trailing whitespace
        {"Z!==", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64Decode(c.text), c.bytes) << c.text;
        // Only accepted texts make the way back, which shows that each is the one form the encoder
        // writes.
        if (c.bytes) {
            EXPECT_EQ(base64Encode(*c.bytes), c.text);
        }
    }
}

} // namespace
