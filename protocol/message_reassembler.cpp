/*
 * Collects the chunks of each msgId in numbered slots and joins them in index order once all are
 * filled, so chunks may arrive in any order. _pendingBytes must equal the sum of bytes over the
 * entries of _pending, so code that adds or removes an entry's payloads has to adjust both. In
 * processEnvelope the limit and consistency checks come before the first change to this state.
 */
#include "protocol/message_reassembler.h"

namespace zib::protocol {

MessageReassembler::MessageReassembler(LogFunction log, Clock clock)
    : _log(std::move(log))
    , _clock(std::move(clock)) {}

std::optional<std::string> MessageReassembler::processChunkJson(std::string_view text) {
    return processEnvelope(ChunkEnvelope::parseJson(text));
}

std::optional<std::string> MessageReassembler::processEnvelope(ChunkEnvelope envelope) {
    // A single-chunk message returns before the pending limits, so it gets through even while 64
    // others are incomplete.
    if (envelope.total == 1) {
        return std::move(envelope.payload);
    }
    auto entry = _pending.find(envelope.msgId);
    PendingMessage* message = entry == _pending.end() ? nullptr : &entry->second;
    // Applies only to a new msgId; messages already pending can still receive chunks and complete.
    if (!message && _pending.size() >= kMaxPendingMessages) {
        throw ChunkLimitExceeded("Too many pending messages (" + std::to_string(_pending.size()) +
                                 " >= " + std::to_string(kMaxPendingMessages) + ")");
    }
    // The index was validated against the envelope's own total, so equal totals also keep it
    // inside the slots. With 3 slots, index 4 of a total of 5 would fall outside them.
    if (message && message->chunks.size() != static_cast<std::size_t>(envelope.total)) {
        throw InvalidChunkEnvelope("msgId " + envelope.msgId + ": total changed from " +
                                   std::to_string(message->chunks.size()) + " to " +
                                   std::to_string(envelope.total));
    }
    // The first payload is kept and the repeat adds no bytes. An empty payload also counts as
    // filled, because the slot is an optional.
    if (message && message->chunks[envelope.index]) {
        return std::nullopt; // a repeated chunk
    }
    checkByteLimits(envelope, message);
    if (!message) {
        entry = _pending.emplace(envelope.msgId, PendingMessage{}).first;
        message = &entry->second;
        message->chunks.resize(envelope.total);
        // Set once per message, so later chunks do not extend its time before cleanupStale
        // discards it.
        message->firstChunkAt = _clock();
    }
    message->chunks[envelope.index] = std::move(envelope.payload);
    message->received += 1;
    message->bytes += envelope.payloadBytes;
    _pendingBytes += envelope.payloadBytes;
    if (message->received < message->chunks.size()) {
        return std::nullopt;
    }
    return join(entry);
}

void MessageReassembler::checkByteLimits(const ChunkEnvelope& envelope, const PendingMessage* message) const {
    const std::size_t messageBytes = (message ? message->bytes : 0) + envelope.payloadBytes;
    if (messageBytes > kMaxMessageBytes) {
        throw ChunkLimitExceeded("Message " + envelope.msgId + " would reach " +
                                 std::to_string(messageBytes) + " bytes (max " +
                                 std::to_string(kMaxMessageBytes) + ")");
    }
    // Includes a chunk that would complete its message: 8,380,000 pending plus 14,000 gives
    // 8,394,000, above 8,388,608, and throws.
    const std::size_t totalBytes = _pendingBytes + envelope.payloadBytes;
    if (totalBytes > kMaxPendingBytes) {
        throw ChunkLimitExceeded("Total pending bytes would reach " + std::to_string(totalBytes) + " (max " +
                                 std::to_string(kMaxPendingBytes) + ")");
    }
}

// Requires every slot to be filled, as each is dereferenced unchecked. Erasing the entry
// invalidates the caller's iterator.
std::string MessageReassembler::join(std::map<std::string, PendingMessage>::iterator entry) {
    std::string text;
    text.reserve(entry->second.bytes);
    for (const auto& slot : entry->second.chunks) {
        text += *slot;
    }
    _pendingBytes -= entry->second.bytes;
    _pending.erase(entry);
    return text;
}

std::size_t MessageReassembler::cleanupStale() {
    const auto now = _clock();
    std::size_t removed = 0;
    for (auto it = _pending.begin(); it != _pending.end();) {
        const PendingMessage& message = it->second;
        if (now - message.firstChunkAt <= kStaleAfter) {
            ++it;
            continue;
        }
        if (_log) {
            _log("Discarding incomplete message " + it->first + " (" + std::to_string(message.received) +
                 "/" + std::to_string(message.chunks.size()) + " chunks)");
        }
        // Must come before the erase, which ends the life of message.
        _pendingBytes -= message.bytes;
        it = _pending.erase(it);
        ++removed;
    }
    return removed;
}

void MessageReassembler::clear() {
    _pending.clear();
    _pendingBytes = 0;
}

} // namespace zib::protocol
