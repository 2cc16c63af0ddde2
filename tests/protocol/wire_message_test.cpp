/*
 * Checks the JSON envelope that carries a type, a timestamp and a data object. Decoding returns an
 * empty result for malformed input and keeps only type and data. Encoding adds the send time in
 * seconds and fixes the key order. The same envelope can be had as text or as a JSON object, and
 * both forms must serialise identically.
 */
#include "protocol/wire_message.h"

#include <gtest/gtest.h>

using namespace zib::protocol;
using nlohmann::json;

namespace {

TEST(WireMessageCodec, DecodesOnlyObjectsWithATypeAndAnObjectOrNoData) {
    struct Case {
        std::string text;
        std::optional<WireMessage> expected;
    };
    // Missing and null data both become an empty object, while other values that are not objects
    // are refused, even 0 and false. The timestamp in the third row leaves no trace in the result.
    // The last row holds a byte that can never occur in UTF-8, so parsing must fail without
    // throwing.
    const Case cases[] = {
        {R"({"type":"ping"})", WireMessage{"ping", json::object()}},
        {R"({"type":"ping","data":null})", WireMessage{"ping", json::object()}},
        {R"({"type":"ping","data":{"probeId":"p1"},"timestamp":1.5})",
         WireMessage{"ping", {{"probeId", "p1"}}}},
        {"{\"type\":\"\xF0\x9F\x98\x80\",\"data\":{}}", WireMessage{"\xF0\x9F\x98\x80", json::object()}},
        {"{}", std::nullopt},
        {R"({"type":""})", std::nullopt},
        {R"({"type":7})", std::nullopt},
        {R"({"data":{}})", std::nullopt},
        {R"({"type":"ping","data":[]})", std::nullopt},
        {R"({"type":"ping","data":"x"})", std::nullopt},
        {R"({"type":"ping","data":0})", std::nullopt},
        {R"({"type":"ping","data":false})", std::nullopt},
        {R"(["type","ping"])", std::nullopt},
        {"42", std::nullopt},
        {"not json", std::nullopt},
        {"", std::nullopt},
        {R"({"type":"ping")", std::nullopt},
        {"{\"type\":\"\xFF\"}", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WireMessageCodec::tryDecode(c.text), c.expected) << c.text;
    }
}

TEST(WireMessageCodec, WritesTypeTimestampDataInThatOrderWithMillisecondSeconds) {
    using namespace std::chrono;
    // Turns milliseconds since the epoch into a clock time, so that the expected texts do not
    // depend on when the test runs.
    const auto at = [](std::int64_t ms) { return system_clock::time_point(milliseconds(ms)); };
    // 1,700,000,000,123 ms becomes 1700000000.123 s. The accented letter stays as raw UTF-8 and is
    // not escaped.
    EXPECT_EQ(WireMessageCodec::encode("pong", {{"probeId", "p\xC3\xA9"}}, at(1'700'000'000'123)),
              "{\"type\":\"pong\",\"timestamp\":1700000000.123,\"data\":{\"probeId\":\"p\xC3\xA9\"}}");
    // A whole second still ends in .0, so the timestamp remains a floating-point number on the
    // wire.
    EXPECT_EQ(WireMessageCodec::encode(WireMessage{"video_paused", json::object()}, at(1'700'000'000'000)),
              R"({"type":"video_paused","timestamp":1700000000.0,"data":{}})");
    // Sub-millisecond parts of the clock are dropped.
    EXPECT_EQ(WireMessageCodec::encode("x", json::object(), at(1'500) + microseconds(999)),
              R"({"type":"x","timestamp":1.5,"data":{}})");

    // An ordered object keeps its keys in the order given.
    EXPECT_EQ(WireMessageCodec::encode("terminal_grab", nlohmann::ordered_json{{"reqId", 1}, {"ok", true}},
                                       at(1'500)),
              R"({"type":"terminal_grab","timestamp":1.5,"data":{"reqId":1,"ok":true}})");

    // No time is passed here. The result can still be compared because decoding drops the
    // timestamp.
    const auto decoded =
        WireMessageCodec::tryDecode(WireMessageCodec::encode("terminal_list", {{"a", {1, 2.5}}}));
    EXPECT_EQ(decoded, (WireMessage{"terminal_list", {{"a", {1, 2.5}}}}));
}

TEST(WireMessageCodec, OutgoingObjectEncodesToTheSameText) {
    using namespace std::chrono;
    // One time has a fraction and one is a whole second, the two cases in which number formatting
    // could differ between the paths.
    for (const std::int64_t ms : {1'700'000'000'123LL, 1'700'000'000'000LL}) {
        const auto sentAt = system_clock::time_point(milliseconds(ms));
        // The keys are already in alphabetical order, so converting to plain json, which sorts
        // keys, does not change the text.
        const nlohmann::ordered_json data = {{"success", true}, {"windowId", "42"}};
        EXPECT_EQ(WireMessageCodec::toOutgoingJson("window_focus", data, sentAt).dump(),
                  WireMessageCodec::encode("window_focus", json(data), sentAt));
    }
}

TEST(WireMessage, JsonAndTextForms) {
    const WireMessage message{"cursor_image", {{"hash", "h"}}};
    // Compares JSON values and not text, so key order plays no part; this form carries no
    // timestamp.
    EXPECT_EQ(message.toJson(), json::parse(R"({"type":"cursor_image","data":{"hash":"h"}})"));
    // The text form names the type and leaves the data out.
    EXPECT_EQ(message.toString(), "WireMessage(cursor_image)");
}

} // namespace
