#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

// The common shape of every text message on a session's data channels: a
// non-empty "type" and a "data" object. The session's channels decode incoming
// texts with WireMessageCodec::tryDecode and write the host's own messages with
// WireMessageCodec::encode.
namespace zib::protocol {

struct WireMessage {
    std::string type;
    nlohmann::json data = nlohmann::json::object();

    // {"type", "data"}.
    nlohmann::json toJson() const;
    // "WireMessage(" + type + ")".
    std::string toString() const;

    friend bool operator==(const WireMessage&, const WireMessage&) = default;
};

class WireMessageCodec {
public:
    using Clock = std::chrono::system_clock;

    // The message in text, or none for anything else: text that is not JSON,
    // not an object, without a non-empty text "type", or whose "data" is
    // present, not null and not an object. Absent or null "data" is an empty
    // object; other keys are ignored.
    static std::optional<WireMessage> tryDecode(std::string_view text) noexcept;

    // The host's outgoing form, keys in this order: {"type", "timestamp" (the
    // send time in seconds since the Unix epoch, millisecond resolution),
    // "data"}. Texts that are not valid UTF-8 are written with U+FFFD in place
    // of the broken bytes.
    // data keeps its key order (an ordered object, or the sorted keys of a
    // plain one).
    static std::string encode(std::string_view type, const nlohmann::ordered_json& data,
                              Clock::time_point sentAt = Clock::now());
    static std::string encode(const WireMessage& message, Clock::time_point sentAt = Clock::now()) {
        return encode(message.type, message.data, sentAt);
    }

    // The same outgoing message as a JSON object, for senders that hand it on
    // to be encoded elsewhere; its keys are in the order of encode.
    static nlohmann::ordered_json toOutgoingJson(std::string_view type, nlohmann::ordered_json data,
                                                 Clock::time_point sentAt = Clock::now());

    // The "timestamp" of a message sent at sentAt: seconds since the Unix
    // epoch, the time in whole milliseconds divided by 1000.
    static double timestamp(Clock::time_point sentAt);
};

} // namespace zib::protocol
