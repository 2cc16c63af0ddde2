/*
 * Translates wire events into functions that can later be run on an input backend.
 * decodeInputMessage() splits a text into type and data, and translateInputEvent() looks the type
 * up in a table and hands the data to the matching translator. A translator checks its fields
 * first and then returns a closure with the values copied in, so no backend is touched during
 * translation. Bad input that is merely incomplete or unknown is logged and gives none, while
 * errors thrown by the field readers pass through to the caller.
 */
#include "app/desktop/input_event_translator.h"

#include "app/core/errors.h"
#include "app/core/log_service.h"
#include "app/core/message_fields.h"

#include <string>

namespace zib {

namespace {

const QString kLogSource = QStringLiteral("Input");

void log(const QString& message) {
    hlog(message, kLogSource);
}

// Names the event type, so translators shared by two types still log which one was bad, for
// example "Invalid input_scroll data format".
std::optional<InputInjection> invalidData(const QString& type) {
    log(QStringLiteral("Invalid ") + type + QStringLiteral(" data format"));
    return std::nullopt;
}

std::optional<InputInjection> rejected(const QString& message) {
    log(message);
    return std::nullopt;
}

// Captures by value: the closure may run after the message it was built from is gone, as it does
// in InputService::processDataChannelMessage().
std::optional<InputInjection> mouseDown(std::int64_t button, double x, double y) {
    return [=](InputBackend& backend) { return backend.mouseDown(button, x, y); };
}
std::optional<InputInjection> mouseUp(std::int64_t button, double x, double y) {
    return [=](InputBackend& backend) { return backend.mouseUp(button, x, y); };
}
std::optional<InputInjection> mouseMove(double x, double y) {
    return [=](InputBackend& backend) { return backend.mouseMove(x, y); };
}
std::optional<InputInjection> doubleClick(double x, double y) {
    return [=](InputBackend& backend) { return backend.doubleClick(x, y); };
}

std::optional<InputInjection> cursorMove(const QString& type, const ChannelValue& data) {
    const auto x = readNumber(data, "x");
    const auto y = readNumber(data, "y");
    // Tests whether the fields are present, not their values, so a coordinate of 0 is accepted and
    // no range is checked here.
    if (!x || !y) {
        return invalidData(type);
    }
    return mouseMove(*x, *y);
}

std::optional<InputInjection> cursorButton(const QString& type, const ChannelValue& data) {
    const auto x = readNumber(data, "x");
    const auto y = readNumber(data, "y");
    const auto button = readString(data, "button");
    const auto action = readString(data, "action");
    if (!x || !y || !button || !action) {
        return invalidData(type);
    }
    // After this check a button that is not left must be right, which the choice of code below
    // relies on.
    const bool left = *button == QLatin1String("left");
    if (!left && *button != QLatin1String("right")) {
        return rejected(QStringLiteral("Unknown button: ") + *button);
    }
    const std::int64_t code = left ? InputBackend::kLeftButton : InputBackend::kRightButton;
    if (*action == QLatin1String("down")) {
        return mouseDown(code, *x, *y);
    }
    if (*action == QLatin1String("up")) {
        return mouseUp(code, *x, *y);
    }
    // Double clicks exist for the left button alone. A right button with "double_click" falls
    // through to the end and logs "Unknown right button action: double_click".
    if (left && *action == QLatin1String("double_click")) {
        return doubleClick(*x, *y);
    }
    return rejected(QStringLiteral("Unknown %1 button action: ").arg(*button) + *action);
}

// "cursor_scroll" and "input_scroll" carry the same fields.
std::optional<InputInjection> scroll(const QString& type, const ChannelValue& data) {
    const auto x = readNumber(data, "x");
    const auto y = readNumber(data, "y");
    const auto deltaX = readNumber(data, "deltaX");
    const auto deltaY = readNumber(data, "deltaY");
    if (!x || !y || !deltaX || !deltaY) {
        return invalidData(type);
    }
    return [x = *x, y = *y, deltaX = *deltaX, deltaY = *deltaY](InputBackend& backend) {
        // The backend takes the deltas before the position, the reverse of the order in which the
        // fields are read above.
        return backend.scroll(deltaX, deltaY, x, y);
    };
}

// The data's own "type" field names both the button and the action here, unlike cursor_button with
// its two fields. Plain "down" and "up" mean the left button, and the "right_" forms the right
// one.
std::optional<InputInjection> inputTouch(const QString& type, const ChannelValue& data) {
    const auto x = readNumber(data, "x");
    const auto y = readNumber(data, "y");
    const auto touch = readString(data, "type");
    if (!x || !y || !touch) {
        return invalidData(type);
    }
    if (*touch == QLatin1String("down")) {
        return mouseDown(InputBackend::kLeftButton, *x, *y);
    }
    if (*touch == QLatin1String("up")) {
        return mouseUp(InputBackend::kLeftButton, *x, *y);
    }
    if (*touch == QLatin1String("move")) {
        return mouseMove(*x, *y);
    }
    if (*touch == QLatin1String("double_click")) {
        return doubleClick(*x, *y);
    }
    if (*touch == QLatin1String("right_down")) {
        return mouseDown(InputBackend::kRightButton, *x, *y);
    }
    if (*touch == QLatin1String("right_up")) {
        return mouseUp(InputBackend::kRightButton, *x, *y);
    }
    return rejected(QStringLiteral("Unknown touch type: ") + *touch);
}

std::optional<InputInjection> keyInput(const QString& type, const ChannelValue& data) {
    const auto keyCode = readInteger(data, "keyCode");
    const auto keyType = readString(data, "type");
    // Optional, so it is left out of the check below. It is still read for each key event, so a
    // character of the wrong kind throws even for "down" and "up", which do not use it.
    const auto character = readString(data, "character");
    if (!keyCode || !keyType) {
        return invalidData(type);
    }
    const std::int64_t code = *keyCode;
    if (*keyType == QLatin1String("down")) {
        return [code](InputBackend& backend) { return backend.keyDown(code); };
    }
    if (*keyType == QLatin1String("up")) {
        return [code](InputBackend& backend) { return backend.keyUp(code); };
    }
    if (*keyType == QLatin1String("press")) {
        // Passes character on as an optional; a press without one reaches the backend with none
        // and is not rejected.
        return [code, character](InputBackend& backend) { return backend.keyPress(code, character); };
    }
    return rejected(QStringLiteral("Unknown key type: ") + *keyType);
}

// "voice_input" and "clipboard_paste": an empty text counts as missing.
std::optional<InputInjection> pasteText(const QString& type, const ChannelValue& data) {
    const auto text = readString(data, "text");
    // Only a text of length zero is refused; one made of spaces or line breaks is pasted.
    if (!text || text->isEmpty()) {
        return invalidData(type);
    }
    return [text = *text](InputBackend& backend) { return backend.pasteText(text); };
}

using Translator = std::optional<InputInjection> (*)(const QString&, const ChannelValue&);

struct TranslatorEntry {
    const char* type;
    Translator translate;
};

// A new event type needs a row here and a function with the Translator signature defined above.
// Two types can share one function, as the scroll and paste rows do.
constexpr TranslatorEntry kTranslators[] = {
    {"cursor_move", cursorMove}, {"cursor_button", cursorButton}, {"cursor_scroll", scroll},
    {"input_touch", inputTouch}, {"input_scroll", scroll},        {"key_input", keyInput},
    {"voice_input", pasteText},  {"clipboard_paste", pasteText},
};

} // namespace

std::optional<InputInjection> translateInputEvent(const QString& type, const ChannelValue& data) {
    for (const auto& entry : kTranslators) {
        // The match is exact and case-sensitive, so "Cursor_Move" ends up as an unknown type.
        if (type == QLatin1String(entry.type)) {
            return entry.translate(type, data);
        }
    }
    return rejected(QStringLiteral("Unknown input event type: ") + type);
}

std::optional<InputMessage> decodeInputMessage(const QString& text) {
    DecodedMessage message = decodeMessage(text);
    if (!message.type) {
        log(QStringLiteral("Message missing type field"));
        return std::nullopt;
    }
    // The type is not compared with the table yet, so an unknown one still decodes and is turned
    // down later by translateInputEvent().
    return InputMessage{*message.type, std::move(message.data)};
}

} // namespace zib
