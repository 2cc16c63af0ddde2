#pragma once

#include "protocol/chunked_codec.h"

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zib::protocol {

// Joins the chunks of messages received on one "data" channel, with limits
// against memory exhaustion: at most 64 incomplete messages, 3,584,000 bytes
// per message and 8 MiB in total. Owned by the host's chunked data channel,
// which calls cleanupStale every few seconds. Not thread-safe.
class MessageReassembler {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using LogFunction = std::function<void(const std::string& line)>;

    static constexpr std::size_t kMaxPendingMessages = 64;
    static constexpr std::size_t kMaxMessageBytes = kMaxChunks * kChunkSizeBytes;
    static constexpr std::size_t kMaxPendingBytes = 8 * 1024 * 1024;
    static constexpr std::chrono::seconds kStaleAfter{30};

    explicit MessageReassembler(LogFunction log = {}, Clock clock = &std::chrono::steady_clock::now);

    // The complete message once its last chunk arrives; none while it is
    // incomplete or for a repeated chunk. Throws InvalidChunkEnvelope or
    // ChunkLimitExceeded, leaving the pending state as it was.
    std::optional<std::string> processChunkJson(std::string_view text);
    // envelope as ChunkEnvelope::parse gives it (fields within their ranges).
    std::optional<std::string> processEnvelope(ChunkEnvelope envelope);

    // Discards, with one log line each, the incomplete messages whose first
    // chunk is more than 30 seconds old; returns how many.
    std::size_t cleanupStale();
    void clear();

    std::size_t pendingCount() const { return _pending.size(); }
    std::size_t pendingBytes() const { return _pendingBytes; }

private:
    struct PendingMessage {
        std::vector<std::optional<std::string>> chunks;
        std::chrono::steady_clock::time_point firstChunkAt;
        std::size_t received = 0;
        std::size_t bytes = 0;
    };

    void checkByteLimits(const ChunkEnvelope& envelope, const PendingMessage* message) const;
    std::string join(std::map<std::string, PendingMessage>::iterator entry);

    LogFunction _log;
    Clock _clock;
    std::map<std::string, PendingMessage> _pending;
    std::size_t _pendingBytes = 0;
};

} // namespace zib::protocol
