#pragma once

#include "app/core/errors.h"
#include "channels/channel_value.h"

#include <QString>
#include <cstdint>
#include <optional>

// Decoding of the phones' data-channel messages for the services that act on
// them (input, windows): the message's "type" and "data", and readers of one
// field of "data". A field that is absent or null reads as none; a field of
// the wrong kind throws a FormatError that names it.
namespace zib {

struct DecodedMessage {
    std::optional<QString> type; // none when absent or null
    ChannelValue data;           // an object; empty when absent or null
};

// Throws FormatError for text that is not a JSON object, or a "type" or
// "data" of the wrong kind. The error names the position of a JSON syntax
// error but never quotes the text, which can be typed or pasted by the user.
DecodedMessage decodeMessage(const QString& text);

// The field key of object, or null when it is absent or null.
const ChannelValue* messageField(const ChannelValue& object, const char* key);

// Integers and reals both read as reals.
std::optional<double> readNumber(const ChannelValue& data, const char* key);
// Only integers that fit in 64 signed bits.
std::optional<std::int64_t> readInteger(const ChannelValue& data, const char* key);
std::optional<QString> readString(const ChannelValue& data, const char* key);
// The object itself, or null.
const ChannelValue* readObject(const ChannelValue& data, const char* key);

} // namespace zib
