/*
 * Turns a data-channel message into its type and data, and gives callers typed readers for single
 * fields. The readers share messageField, which maps absent and null to a null pointer, so each
 * adds only its own kind check. Failures come out as FormatError, whether from parsing, nesting
 * depth or a wrong kind.
 */
#include "app/core/message_fields.h"

#include "protocol/bounded_json.h"
#include "protocol/json_integer.h"

namespace zib {

namespace {

// Returns the error instead of throwing it, so the throw stays visible in the reader that found
// the mismatch.
FormatError wrongKind(const char* key, const char* kind) {
    return FormatError(QStringLiteral("\"%1\" is not %2").arg(QLatin1String(key), QLatin1String(kind)));
}

} // namespace

DecodedMessage decodeMessage(const QString& text) {
    ChannelValue message;
    try {
        message = protocol::parseBoundedJson(text.toStdString());
    } catch (const ChannelValue::parse_error& error) {
        // The parser's own text quotes what it read last, which can be typed
        // or pasted text (a password); the log names only the position.
        throw FormatError(QStringLiteral("the message is not valid JSON (at byte %1)").arg(error.byte));
    } catch (const protocol::JsonTooDeep&) {
        throw FormatError(QStringLiteral("the message is nested too deeply"));
    }
    if (!message.is_object()) {
        throw FormatError(QStringLiteral("the message is not a JSON object"));
    }
    // data starts as an empty object and stays so when the field is absent or null, so callers can
    // look up fields without checking first.
    DecodedMessage decoded{readString(message, "type"), ChannelValue::object()};
    if (readObject(message, "data")) {
        // Moved, not copied: copying a value recurses once per nesting level,
        // and the network decides how deep "data" is.
        decoded.data = std::move(message.at("data"));
    }
    return decoded;
}

// The pointer refers into object itself, so it is valid only while object lives and the field is
// not moved or erased.
const ChannelValue* messageField(const ChannelValue& object, const char* key) {
    const auto found = object.find(key);
    return found == object.end() || found->is_null() ? nullptr : &*found;
}

std::optional<double> readNumber(const ChannelValue& data, const char* key) {
    const ChannelValue* value = messageField(data, key);
    if (!value) {
        return std::nullopt;
    }
    if (!value->is_number()) {
        throw wrongKind(key, "a number");
    }
    // A double holds integers exactly only up to 2^53, so 9007199254740993 reads as
    // 9007199254740992. Use readInteger where each digit counts.
    return value->get<double>();
}

std::optional<std::int64_t> readInteger(const ChannelValue& data, const char* key) {
    const ChannelValue* value = messageField(data, key);
    if (!value) {
        return std::nullopt;
    }
    // A value that is present but rejected by jsonInt64 is an error, not none, so callers can tell
    // a bad field from a missing one.
    if (const auto number = protocol::jsonInt64(*value)) {
        return number;
    }
    throw wrongKind(key, "a 64-bit integer");
}

std::optional<QString> readString(const ChannelValue& data, const char* key) {
    const ChannelValue* value = messageField(data, key);
    if (!value) {
        return std::nullopt;
    }
    if (!value->is_string()) {
        throw wrongKind(key, "a string");
    }
    return channelText(*value);
}

const ChannelValue* readObject(const ChannelValue& data, const char* key) {
    const ChannelValue* value = messageField(data, key);
    // The null check lets an absent field through as a null pointer, so only a present value of
    // another kind throws.
    if (value && !value->is_object()) {
        throw wrongKind(key, "an object");
    }
    return value;
}

} // namespace zib
