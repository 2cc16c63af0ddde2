/*
 * Pins down how a text is cut into chunks and how one chunk travels in a JSON envelope. The
 * splitting tests use byte counts at and just past the limits, then join the pieces again to show
 * that nothing is lost. The envelope tests parse back what was built and run the parser over a
 * table of texts, each with the exact error it must cause. One exception type stands for malformed
 * input, another for input over a limit.
 */
#include "protocol/chunked_codec.h"
#include "protocol/utf8.h"

#include <gtest/gtest.h>

using namespace zib::protocol;
using nlohmann::json;

namespace {

std::string repeat(const std::string& piece, std::size_t count) {
    std::string text;
    text.reserve(piece.size() * count);
    for (std::size_t i = 0; i < count; ++i) {
        text += piece;
    }
    return text;
}

std::vector<std::size_t> sizesOf(const std::vector<std::string>& pieces) {
    std::vector<std::size_t> sizes;
    for (const auto& piece : pieces) {
        sizes.push_back(piece.size());
    }
    return sizes;
}

const std::string kEuro = "\xE2\x82\xAC";
// Four bytes in UTF-8 but two UTF-16 code units, which separates limits counted in bytes from
// limits counted in code units.
const std::string kEmoji = "\xF0\x9F\x98\x80";

TEST(ChunkedCodec, ChunksOnlyTextsOverTheThreshold) {
    struct Case {
        std::string text;
        bool chunked;
    };
    // The limit is inclusive and counted in bytes: 14,000 stays whole and 14,001 is chunked. The
    // row of 4,667 three-byte characters would give the opposite answer if code units were
    // counted.
    const Case cases[] = {
        {"", false},
        {std::string(14'000, 'a'), false},
        {std::string(14'001, 'a'), true},
        {repeat(kEuro, 4'666), false},  // 13,998 bytes
        {repeat(kEuro, 4'667), true},   // 14,001 bytes, 4,667 code units
        {repeat(kEmoji, 3'500), false}, // 14,000 bytes
        {repeat(kEmoji, 3'501), true},  // 14,004 bytes, 7,002 code units
    };
    for (const auto& c : cases) {
        EXPECT_EQ(needsChunking(c.text), c.chunked) << c.text.size() << " bytes";
    }
}

TEST(ChunkedCodec, SplitsAtMost14000BytesWithoutCuttingACharacter) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::size_t> sizes;
    };
    // A cut moves back to the start of a character that would cross byte 14,000. With 13,999
    // letters before a four-byte character, the first piece ends at 13,999 and the second holds 4
    // + 1 = 5 bytes; with 13,996 letters the character just fits. An empty text still yields one
    // empty piece.
    const Case cases[] = {
        {"empty", "", {0}},
        {"exactly one chunk", std::string(14'000, 'a'), {14'000}},
        {"one byte over", std::string(14'001, 'a'), {14'000, 1}},
        {"three-byte characters", repeat(kEuro, 5'000), {13'998, 1'002}},
        {"astral character across the cut", std::string(13'999, 'a') + kEmoji + "b", {13'999, 5}},
        {"astral character ending at the cut", std::string(13'996, 'a') + kEmoji + "b", {14'000, 1}},
        {"256 full chunks", std::string(256 * 14'000, 'a'), std::vector<std::size_t>(256, 14'000)},
    };
    for (const auto& c : cases) {
        const auto pieces = splitIntoChunks(c.text);
        EXPECT_EQ(sizesOf(pieces), c.sizes) << c.what;
        std::string joined;
        for (const auto& piece : pieces) {
            EXPECT_TRUE(utf8::isValid(piece)) << c.what;
            joined += piece;
        }
        EXPECT_EQ(joined, c.text) << c.what;
    }
}

TEST(ChunkedCodec, RefusesMessagesOfMoreThan256Chunks) {
    try {
        // 256 chunks of 14,000 bytes hold 3,584,000 bytes, so one more byte needs a 257th chunk.
        splitIntoChunks(std::string(256 * 14'000 + 1, 'a'));
        FAIL() << "no error";
    } catch (const ChunkLimitExceeded& error) {
        EXPECT_EQ(error.message(), "Message would produce 257 chunks (max 256)");
        EXPECT_STREQ(error.what(), "ChunkLimitExceeded: Message would produce 257 chunks (max 256)");
    }
}

TEST(ChunkedCodec, SplitsBytesThatAreNotUtf8WithoutStalling) {
    // 0x80 is a continuation byte, so this text has no character start to move a cut back to. The
    // cut must then stay at 14,000, leaving 6,000, or the splitter would make no progress.
    EXPECT_EQ(sizesOf(splitIntoChunks(std::string(20'000, '\x80'))),
              (std::vector<std::size_t>{14'000, 6'000}));
}

TEST(ChunkEnvelope, BuildsKeysInWireOrderAndParsesThemBack) {
    // The arguments run index, id, payload, total, which is not the order of the keys in the JSON
    // text.
    const auto envelope = buildChunkEnvelope(1, "a1b2c3d4", "caf\xC3\xA9", 3);
    EXPECT_EQ(envelope.dump(),
              "{\"msgId\":\"a1b2c3d4\",\"index\":1,\"total\":3,\"payload\":\"caf\xC3\xA9\"}");
    const ChunkEnvelope parsed = ChunkEnvelope::parseJson(envelope.dump());
    EXPECT_EQ(parsed.msgId, "a1b2c3d4");
    EXPECT_EQ(parsed.index, 1);
    EXPECT_EQ(parsed.total, 3);
    EXPECT_EQ(parsed.payload, "caf\xC3\xA9");
    EXPECT_EQ(parsed.payloadBytes, 5u);
    EXPECT_EQ(parsed.toJson(), envelope);
}

TEST(ChunkEnvelope, RejectsMalformedAndOversizedEnvelopesWithTheirReasons) {
    enum class Error { none, invalid, limit };
    // nlohmann::json sorts object keys, so these texts start with index rather than msgId; the
    // parser must not depend on wire order.
    const auto envelope = [](json msgId, json index, json total, json payload) {
        return json{{"msgId", msgId}, {"index", index}, {"total", total}, {"payload", payload}}.dump();
    };
    const std::string mistyped = "Missing or mistyped envelope fields";
    struct Case {
        std::string text;
        Error error;
        std::string message;
    };
    // The id length is counted in UTF-16 code units: 32 emoji make 64 and pass, 33 make 66 and
    // fail. Numbers written as 0.0 or 1e0 are floating-point to the JSON parser and count as
    // mistyped. With index 0 and total 0 the total is reported, so it is checked before the index.
    // The largest 64-bit value must be reported in full, not wrapped to -1.
    const Case cases[] = {
        {envelope("m", 0, 1, "x"), Error::none, ""},
        {envelope(repeat(kEmoji, 32), 255, 256, std::string(65'536, 'x')), Error::none, ""},
        {"{\"msgId\":\"m\",\"index\":0,\"total\":1,\"payload\":\"x\",\"extra\":[]}", Error::none, ""},
        {"[1]", Error::invalid, "Chunk envelope is not a JSON object"},
        {"\"text\"", Error::invalid, "Chunk envelope is not a JSON object"},
        {R"({"index":0,"total":1,"payload":"x"})", Error::invalid, mistyped},
        {envelope(1, 0, 1, "x"), Error::invalid, mistyped},
        {envelope("m", 0.0, 1, "x"), Error::invalid, mistyped},
        {R"({"msgId":"m","index":0,"total":1e0,"payload":"x"})", Error::invalid, mistyped},
        {envelope("m", 0, "1", "x"), Error::invalid, mistyped},
        {envelope("m", 0, 1, nullptr), Error::invalid, mistyped},
        {envelope("", 0, 1, "x"), Error::invalid, "msgId length must be 1..64 (got 0)"},
        {envelope(std::string(65, 'm'), 0, 1, "x"), Error::invalid, "msgId length must be 1..64 (got 65)"},
        {envelope(repeat(kEmoji, 33), 0, 1, "x"), Error::invalid, "msgId length must be 1..64 (got 66)"},
        {envelope("m", 0, 0, "x"), Error::invalid, "total must be >= 1 (got 0)"},
        {envelope("m", 0, -3, "x"), Error::invalid, "total must be >= 1 (got -3)"},
        {envelope("m", 0, 257, "x"), Error::limit, "Envelope claims 257 chunks (max 256)"},
        {envelope("m", 0, std::uint64_t(-1), "x"), Error::limit,
         "Envelope claims 18446744073709551615 chunks (max 256)"},
        {envelope("m", -1, 2, "x"), Error::invalid, "index -1 out of range for total 2"},
        {envelope("m", 2, 2, "x"), Error::invalid, "index 2 out of range for total 2"},
        {envelope("m", std::uint64_t(-1), 2, "x"), Error::invalid,
         "index 18446744073709551615 out of range for total 2"},
        {envelope("m", 0, 1, std::string(65'537, 'x')), Error::limit,
         "Chunk payload 65537 bytes exceeds limit 65536"},
    };
    for (const auto& c : cases) {
        const std::string shown = c.text.substr(0, 120);
        try {
            ChunkEnvelope::parseJson(c.text);
            EXPECT_EQ(c.error, Error::none) << shown;
        } catch (const InvalidChunkEnvelope& error) {
            EXPECT_EQ(c.error, Error::invalid) << shown;
            EXPECT_EQ(error.message(), c.message) << shown;
            EXPECT_EQ(std::string(error.what()), "InvalidChunkEnvelope: " + c.message) << shown;
        } catch (const ChunkLimitExceeded& error) {
            EXPECT_EQ(c.error, Error::limit) << shown;
            EXPECT_EQ(error.message(), c.message) << shown;
        }
    }
}

TEST(ChunkEnvelope, ReportsTextThatIsNotJsonWithTheDecodersError) {
    // 1e999 fits the JSON grammar but overflows a double. The library reports that as a range
    // error rather than a syntax error, and it must still surface as the same exception type.
    for (const std::string text :
         {"not json", "", "{\"msgId\":", R"({"msgId":"m","index":0,"total":1e999})"}) {
        try {
            ChunkEnvelope::parseJson(text);
            FAIL() << text;
        } catch (const InvalidChunkEnvelope& error) {
            EXPECT_EQ(error.message().rfind("Not valid JSON: ", 0), 0u) << error.message();
            EXPECT_GT(error.message().size(), std::string("Not valid JSON: ").size());
        }
    }
}

} // namespace
