#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The chunk wrapping of every message on a session's "data" channel: the
// sender splits a large text into payloads of at most 14,000 UTF-8 bytes and
// wraps each in {"msgId", "index", "total", "payload"}; a message that fits
// travels as one envelope with a total of 1. The host's chunked data channel
// uses these functions to send and MessageReassembler to receive.
namespace zib::protocol {

constexpr std::size_t kChunkSizeBytes = 14'000;
constexpr std::size_t kChunkingThresholdCodeUnits = 3'500;
constexpr std::size_t kMaxChunks = 256;
constexpr std::size_t kMaxChunkPayloadBytes = 65'536;
constexpr std::size_t kMaxMsgIdLength = 64;

// A chunk error whose text form is its type name, ": " and its message.
class ChunkError : public std::runtime_error {
public:
    ChunkError(const std::string& typeName, const std::string& message)
        : std::runtime_error(typeName + ": " + message)
        , _message(message) {}
    const std::string& message() const { return _message; }

private:
    std::string _message;
};

// A malformed chunk envelope.
class InvalidChunkEnvelope : public ChunkError {
public:
    explicit InvalidChunkEnvelope(const std::string& message)
        : ChunkError("InvalidChunkEnvelope", message) {}
};

// A chunk or message that would exceed one of the codec's limits.
class ChunkLimitExceeded : public ChunkError {
public:
    explicit ChunkLimitExceeded(const std::string& message)
        : ChunkError("ChunkLimitExceeded", message) {}
};

// True only for a text of more than 3,500 UTF-16 code units and more than
// 14,000 UTF-8 bytes.
bool needsChunking(std::string_view text);

// The payloads of text: pieces of at most 14,000 bytes, each cut moved back to
// the start of a character. An empty text gives one empty payload. Throws
// ChunkLimitExceeded when more than 256 pieces would be needed.
std::vector<std::string> splitIntoChunks(std::string_view text);

// The envelope object, keys in wire order: "msgId", "index", "total", "payload".
nlohmann::ordered_json buildChunkEnvelope(int index, const std::string& msgId, const std::string& payload,
                                          int total);

// The envelope texts that carry text on the channel, in sending order, all
// under msgId: one envelope with a total of 1 when the text needs no
// chunking, otherwise one per piece of splitIntoChunks. Throws
// ChunkLimitExceeded when more than 256 pieces would be needed.
std::vector<std::string> encodeChunkEnvelopes(std::string_view text, const std::string& msgId);

// One received chunk, validated.
struct ChunkEnvelope {
    std::string msgId;
    int index = 0;
    int total = 1;
    std::string payload;
    std::size_t payloadBytes = 0;

    nlohmann::ordered_json toJson() const { return buildChunkEnvelope(index, msgId, payload, total); }

    // Throws InvalidChunkEnvelope or ChunkLimitExceeded.
    static ChunkEnvelope parseJson(std::string_view text);
    static ChunkEnvelope parse(const nlohmann::json& object);
};

} // namespace zib::protocol
