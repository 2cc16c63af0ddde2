/*
 * Splits a long message into JSON envelopes and checks envelopes that arrive. On the way out,
 * encodeChunkEnvelopes asks needsChunking, lets splitIntoChunks cut the text and wraps each piece
 * with the shared msgId, its index and the total. On the way in, parseJson bounds and parses the
 * text, and parse checks each field before building a ChunkEnvelope. Broken envelopes and exceeded
 * limits throw different exception types; joining the pieces is left to the caller.
 */
#include "protocol/chunked_codec.h"

#include "protocol/bounded_json.h"
#include "protocol/utf8.h"

#include <algorithm>

namespace zib::protocol {

namespace {

using Json = nlohmann::json;

// The end of the piece that starts at offset: at most kChunkSizeBytes later,
// moved back so that it does not fall inside a character. Bytes that are not
// UTF-8 at all (only continuation bytes up to the limit) are cut at the limit
// so that every piece makes progress.
std::size_t pieceEnd(std::string_view bytes, std::size_t offset) {
    const std::size_t limit = std::min(offset + kChunkSizeBytes, bytes.size());
    std::size_t end = limit;
    // A continuation byte at end means the cut would split a character, so the cut moves back to
    // that character's first byte. The end of the text needs no such check.
    while (end < bytes.size() && end > offset &&
           utf8::isContinuationByte(static_cast<unsigned char>(bytes[end]))) {
        --end;
    }
    return end > offset ? end : limit;
}

} // namespace

bool needsChunking(std::string_view text) {
    // Both limits must be exceeded. The byte count is compared first, so a short text is never
    // scanned for its UTF-16 length.
    return text.size() > kChunkSizeBytes && utf8::utf16Length(text) > kChunkingThresholdCodeUnits;
}

std::vector<std::string> splitIntoChunks(std::string_view text) {
    // Only the cut positions are gathered at first, so a message with too many pieces is refused
    // before any of it is copied.
    std::vector<std::size_t> ends;
    for (std::size_t offset = 0; offset < text.size(); offset = ends.back()) {
        ends.push_back(pieceEnd(text, offset));
    }
    if (ends.size() > kMaxChunks) {
        throw ChunkLimitExceeded("Message would produce " + std::to_string(ends.size()) + " chunks (max " +
                                 std::to_string(kMaxChunks) + ")");
    }
    // An empty text still makes one empty piece, so the total is never 0.
    if (ends.empty()) {
        return {std::string()};
    }
    std::vector<std::string> pieces;
    pieces.reserve(ends.size());
    std::size_t start = 0;
    for (const std::size_t end : ends) {
        pieces.emplace_back(text.substr(start, end - start));
        start = end;
    }
    return pieces;
}

nlohmann::ordered_json buildChunkEnvelope(int index, const std::string& msgId, const std::string& payload,
                                          int total) {
    // The ordered type keeps the fields as listed here; a plain json object would sort them by
    // key.
    return nlohmann::ordered_json{{"msgId", msgId}, {"index", index}, {"total", total}, {"payload", payload}};
}

std::vector<std::string> encodeChunkEnvelopes(std::string_view text, const std::string& msgId) {
    if (!needsChunking(text)) {
        // A text that needs no splitting travels in the same form, as index 0 of a total of 1.
        return {buildChunkEnvelope(0, msgId, std::string(text), 1).dump()};
    }
    const auto pieces = splitIntoChunks(text);
    const int total = static_cast<int>(pieces.size());
    std::vector<std::string> envelopes;
    envelopes.reserve(pieces.size());
    for (int index = 0; index < total; ++index) {
        // dump() throws on a string that is not valid UTF-8, so a piece ending inside a character
        // could not be written; pieceEnd's cuts prevent that for valid text.
        envelopes.push_back(buildChunkEnvelope(index, msgId, pieces[index], total).dump());
    }
    return envelopes;
}

ChunkEnvelope ChunkEnvelope::parseJson(std::string_view text) {
    Json value;
    try {
        value = parseBoundedJson(text);
    } catch (const Json::exception& error) {
        // A syntax error, nesting too deep, or a number too large for a double.
        throw InvalidChunkEnvelope(std::string("Not valid JSON: ") + error.what());
    }
    if (!value.is_object()) {
        throw InvalidChunkEnvelope("Chunk envelope is not a JSON object");
    }
    return parse(value);
}

ChunkEnvelope ChunkEnvelope::parse(const Json& object) {
    // A missing key and a value that is not an object both give null, so callers that reach parse
    // directly get the same refusal as for a missing field.
    const auto field = [&object](const char* key) -> const Json* {
        if (!object.is_object()) {
            return nullptr;
        }
        const auto it = object.find(key);
        return it == object.end() ? nullptr : &*it;
    };
    const Json* msgId = field("msgId");
    const Json* index = field("index");
    const Json* total = field("total");
    const Json* payload = field("payload");
    // The integer test accepts signed and unsigned values but not reals, so a total written as 3.0
    // is refused.
    if (!msgId || !msgId->is_string() || !index || !index->is_number_integer() || !total ||
        !total->is_number_integer() || !payload || !payload->is_string()) {
        throw InvalidChunkEnvelope("Missing or mistyped envelope fields");
    }
    const auto& id = msgId->get_ref<const std::string&>();
    const std::size_t idLength = utf8::utf16Length(id);
    if (idLength < 1 || idLength > kMaxMsgIdLength) {
        throw InvalidChunkEnvelope("msgId length must be 1..64 (got " + std::to_string(idLength) + ")");
    }
    // Non-negative integers are held unsigned, negative ones signed; a value
    // beyond every allowed range is compared as the signed range's extreme
    // and printed as written.
    const auto asSigned = [](const Json& value) -> std::int64_t {
        if (value.is_number_unsigned()) {
            // A plain cast would turn 18446744073709551615 into -1 and report a total that is too
            // small; clamped, it is reported as exceeding the chunk limit.
            return static_cast<std::int64_t>(std::min<std::uint64_t>(value.get<std::uint64_t>(), INT64_MAX));
        }
        return value.get<std::int64_t>();
    };
    const std::int64_t totalValue = asSigned(*total);
    const std::int64_t indexValue = asSigned(*index);
    // The total is checked before the index, whose range depends on it: a total of 3 allows the
    // indexes 0, 1 and 2.
    if (totalValue < 1) {
        throw InvalidChunkEnvelope("total must be >= 1 (got " + total->dump() + ")");
    }
    if (totalValue > static_cast<std::int64_t>(kMaxChunks)) {
        throw ChunkLimitExceeded("Envelope claims " + total->dump() + " chunks (max " +
                                 std::to_string(kMaxChunks) + ")");
    }
    if (indexValue < 0 || indexValue >= totalValue) {
        throw InvalidChunkEnvelope("index " + index->dump() + " out of range for total " + total->dump());
    }
    const auto& text = payload->get_ref<const std::string&>();
    // Measures the decoded string in UTF-8 bytes, after JSON escapes are resolved, not its length
    // in the envelope's text.
    if (text.size() > kMaxChunkPayloadBytes) {
        throw ChunkLimitExceeded("Chunk payload " + std::to_string(text.size()) + " bytes exceeds limit " +
                                 std::to_string(kMaxChunkPayloadBytes));
    }
    return ChunkEnvelope{id, static_cast<int>(indexValue), static_cast<int>(totalValue), text, text.size()};
}

} // namespace zib::protocol
