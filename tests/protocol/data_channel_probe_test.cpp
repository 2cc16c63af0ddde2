/*
 * Checks that a probe id is returned only from an object whose probeId is a text of 1 to 64
 * characters, and that other input gives no value instead of an error.
 */
#include "protocol/data_channel_probe.h"

#include <gtest/gtest.h>

using namespace zib::protocol;
using nlohmann::json;

namespace {

std::string repeat(const std::string& piece, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += piece;
    }
    return text;
}

TEST(DataChannelProbe, AcceptsOneTo64CodePoints) {
    const std::string emoji = "\xF0\x9F\x98\x80"; // two UTF-16 code units, one code point
    struct Case {
        json data;
        std::optional<std::string> id;
    };
    // Length is counted in code points: 64 emoji are 256 bytes and 128 UTF-16 code units, yet they
    // pass, while 65 fail. Counting either other unit would refuse the third row.
    const Case cases[] = {
        {{{"probeId", "p"}}, "p"},
        {{{"probeId", repeat("a", 64)}}, repeat("a", 64)},
        {{{"probeId", repeat(emoji, 64)}}, repeat(emoji, 64)},
        {{{"probeId", repeat("a", 65)}}, std::nullopt},
        {{{"probeId", repeat(emoji, 65)}}, std::nullopt},
        {{{"probeId", ""}}, std::nullopt},
        {{{"probeId", 42}}, std::nullopt},
        {{{"probeId", nullptr}}, std::nullopt},
        {{{"other", "p"}}, std::nullopt},
        {json::object(), std::nullopt},
        {json::array({"probeId"}), std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseDataChannelProbeId(c.data), c.id) << c.data.dump();
    }
}

} // namespace
