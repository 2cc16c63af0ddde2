#pragma once

#include "app/desktop/backends/input_backend.h"
#include "channels/channel_value.h"

#include <QString>
#include <functional>
#include <optional>

namespace zib {

// One decoded input event, ready to be applied to a backend.
using InputInjection = std::function<Future<bool>(InputBackend&)>;

// Translates one input event ("type" and its "data" object) into the backend
// call it stands for. Gives none, after logging the reason under "Input", for
// an unknown type, a missing required field or an unknown button, action or
// key type. Throws FormatError for a field of the wrong kind.
std::optional<InputInjection> translateInputEvent(const QString& type, const ChannelValue& data);

// The type and data of one wire message text. Gives none, after logging
// "Message missing type field", when it has no type. Throws for text that is
// not a JSON object, or a "type" or "data" of the wrong kind.
struct InputMessage {
    QString type;
    ChannelValue data;
};
std::optional<InputMessage> decodeInputMessage(const QString& text);

} // namespace zib
