/*
 * Builds JSON nested to a chosen depth and checks that the bounded parser accepts kMaxJsonDepth
 * levels and refuses one more, in both its throwing and its discarding form. Syntax errors must
 * remain distinct from that refusal. The same deep text is then put inside a wire message, a
 * signaling payload and a chunk envelope, and each decoder must refuse it in its own way: no
 * result, a reported reason or its own exception.
 */
#include "protocol/bounded_json.h"
#include "protocol/chunked_codec.h"
#include "protocol/envelope.h"
#include "protocol/wire_message.h"

#include <gtest/gtest.h>
#include <string>

using namespace zib::protocol;
using nlohmann::json;

namespace {

constexpr int kAttackDepth = 10'000;

// depth arrays, one inside the other, around a number.
std::string nestedArrays(int depth) {
    // A depth of 2 gives [[0]].
    return std::string(depth, '[') + "0" + std::string(depth, ']');
}

// depth objects, each the "a" of the one around it.
std::string nestedObjects(int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) {
        text += R"({"a":)";
    }
    // A depth of 2 gives {"a":{"a":0}}.
    return text + "0" + std::string(depth, '}');
}

TEST(BoundedJson, RefusesNestingPastTheLimitAndNothingElse) {
    struct Case {
        const char* name;
        std::string text;
        bool refused;
    };
    // Brackets inside a string add no depth. The text without its closing half must be refused as
    // too deep, not as incomplete, so the limit has to act before the end of the text is reached.
    const Case cases[] = {
        {"arrays at the limit", nestedArrays(kMaxJsonDepth), false},
        {"objects at the limit", nestedObjects(kMaxJsonDepth), false},
        {"arrays one past the limit", nestedArrays(kMaxJsonDepth + 1), true},
        {"objects one past the limit", nestedObjects(kMaxJsonDepth + 1), true},
        {"arrays of the attack", nestedArrays(kAttackDepth), true},
        {"objects of the attack", nestedObjects(kAttackDepth), true},
        {"brackets inside a text", '"' + std::string(kAttackDepth, '[') + '"', false},
        {"the attack without its closing half", std::string(kAttackDepth, '['), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseBoundedJsonOrDiscarded(c.text).is_discarded(), c.refused);
        if (c.refused) {
            EXPECT_THROW(parseBoundedJson(c.text), JsonTooDeep);
        } else {
            // Only accepted texts get here, so the plain parser is never given the deep ones.
            EXPECT_EQ(parseBoundedJson(c.text), json::parse(c.text));
        }
    }
}

TEST(BoundedJson, SyntaxErrorsStayParseErrors) {
    EXPECT_THROW(parseBoundedJson("[1,"), json::parse_error);
    EXPECT_TRUE(parseBoundedJsonOrDiscarded("[1,").is_discarded());
}

// Each decoder of the protocol refuses a message whose nested part is the attack.
TEST(BoundedJson, EveryProtocolDecoderRefusesTheAttack) {
    const std::string deep = nestedArrays(kAttackDepth);

    EXPECT_FALSE(
        WireMessageCodec::tryDecode(R"({"type":"window_fit","data":{"visibleRegion":)" + deep + "}}"));

    std::vector<std::string> reasons;
    // The payload is JSON text inside a string. The envelope around it is shallow, and the depth
    // shows only when the payload is parsed.
    const json envelope{{"payload", R"({"type":)" + deep + "}"}, {"sig", "s"}, {"publicKey", "k"}};
    // The key lookup returns the envelope's own key and the last callback accepts every signature,
    // so the payload is the only thing left to refuse.
    EXPECT_FALSE(authenticateSignalingEnvelope(
        envelope, [](const std::string&) { return std::optional<std::string>("k"); }, "host-1",
        [&reasons](const std::string& reason) { reasons.push_back(reason); },
        [](const std::string&, const std::string&, const std::string&) { return true; }));
    EXPECT_EQ(reasons, std::vector<std::string>{"Envelope payload is not a JSON object"});

    try {
        ChunkEnvelope::parseJson(R"({"msgId":"m","index":0,"total":1,"payload":"x","extra":)" + deep + "}");
        FAIL() << "a deep chunk envelope was accepted";
    } catch (const InvalidChunkEnvelope& error) {
        // The parser's own message is kept behind the decoder's prefix.
        EXPECT_EQ(error.message(), "Not valid JSON: JSON nested too deeply");
    }
}

} // namespace
