/*
 * Turns a parsed JSON message into a TerminalRequest, or into none when it cannot be read.
 * decodeTerminalRequest finds the kind from the type text, picks the data object and fills the
 * request through small readers. A reader answers none for an absent or null field, which lets the
 * caller put in a default, and throws WrongType for a value of the wrong kind.
 * decodeTerminalRequest catches that exception, so it does not reach the caller.
 */
#include "protocol/terminal_control.h"

#include "protocol/json_integer.h"

#include <array>
#include <cmath>
#include <limits>
#include <utility>

namespace zib::protocol {

namespace {

using Json = nlohmann::json;

// Read in both directions, kind to text and text to kind, so a new kind needs its row here and the
// array size raised.
constexpr std::array<std::pair<TerminalRequestKind, std::string_view>, 6> kRequestTypes = {{
    {TerminalRequestKind::create, "terminal_create"},
    {TerminalRequestKind::destroy, "terminal_destroy"},
    {TerminalRequestKind::list, "terminal_list"},
    {TerminalRequestKind::attach, "terminal_attach"},
    {TerminalRequestKind::resize, "terminal_resize"},
    {TerminalRequestKind::grab, "terminal_grab"},
}};

// A field of the wrong JSON type; the whole message is dropped.
struct WrongType {};

// The result points into object, so it is valid only while object lives unchanged.
const Json* field(const Json& object, const char* key) {
    const auto found = object.find(key);
    return found == object.end() || found->is_null() ? nullptr : &*found;
}

std::optional<std::int64_t> readInteger(const Json& data, const char* key) {
    const Json* value = field(data, key);
    if (!value) {
        return std::nullopt;
    }
    if (const auto number = jsonInt64(*value)) {
        return number;
    }
    throw WrongType{};
}

// Any number, truncated toward zero and held to [Min, Max] of T.
template <typename T>
std::optional<T> readTruncated(const Json& data, const char* key) {
    const Json* value = field(data, key);
    if (!value) {
        return std::nullopt;
    }
    constexpr T kMin = std::numeric_limits<T>::min();
    constexpr T kMax = std::numeric_limits<T>::max();
    // Unsigned numbers must be tested first, because is_number_integer is true for them as well
    // and reading a huge one as int64 would turn it negative. For int, 4294967296 is held to
    // 2147483647.
    if (value->is_number_unsigned()) {
        const auto number = value->get<std::uint64_t>();
        return number > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<T>(number);
    }
    if (value->is_number_integer()) {
        const auto number = value->get<std::int64_t>();
        return number < kMin ? kMin : number > kMax ? kMax : static_cast<T>(number);
    }
    if (value->is_number_float()) {
        const double number = std::trunc(value->get<double>());
        if (std::isnan(number)) {
            throw WrongType{};
        }
        // Compared as doubles: the bounds of a 64-bit type are not exact there.
        if (number <= static_cast<double>(kMin)) {
            return kMin;
        }
        // As a double the int64 maximum rounds up to 2^63, which does not fit the type. With >=
        // that value returns kMax here and does not reach the cast below, where it would be
        // undefined behaviour.
        if (number >= static_cast<double>(kMax)) {
            return kMax;
        }
        return static_cast<T>(number);
    }
    throw WrongType{};
}

std::optional<std::string> readText(const Json& data, const char* key) {
    const Json* value = field(data, key);
    if (!value) {
        return std::nullopt;
    }
    if (!value->is_string()) {
        throw WrongType{};
    }
    return value->get<std::string>();
}

} // namespace

std::string_view terminalRequestType(TerminalRequestKind kind) {
    for (const auto& [k, type] : kRequestTypes) {
        if (k == kind) {
            return type;
        }
    }
    // Reached only for a value without a row in the table; the caller then gets an empty view.
    return {};
}

std::optional<TerminalRequestKind> terminalRequestKind(const Json& message) {
    if (!message.is_object()) {
        return std::nullopt;
    }
    const auto type = message.find("type");
    if (type == message.end() || !type->is_string()) {
        return std::nullopt;
    }
    const auto& text = type->get_ref<const std::string&>();
    for (const auto& [kind, name] : kRequestTypes) {
        if (text == name) {
            return kind;
        }
    }
    return std::nullopt;
}

std::optional<TerminalRequest> decodeTerminalRequest(const Json& message) {
    const auto kind = terminalRequestKind(message);
    if (!kind) {
        return std::nullopt;
    }
    // Stands in for absent or null data, so that the readers below find no field and the defaults
    // apply. It is static because data keeps a pointer to it.
    static const Json kEmpty = Json::object();
    const Json* data = field(message, "data");
    if (!data) {
        data = &kEmpty;
    } else if (!data->is_object()) {
        return std::nullopt;
    }
    try {
        TerminalRequest request;
        request.kind = *kind;
        request.reqId = readInteger(*data, "reqId");
        request.sid = readInteger(*data, "sid");
        request.command = readText(*data, "command");
        request.cols = readTruncated<int>(*data, "cols").value_or(kDefaultTerminalColumns);
        request.rows = readTruncated<int>(*data, "rows").value_or(kDefaultTerminalRows);
        request.nextOffset = readTruncated<std::int64_t>(*data, "nextOffset").value_or(0);
        // Read without the helpers: a wrong type, such as 1 or "true", counts as false here and
        // does not drop the message.
        const auto explicitGrab = data->find("explicit");
        request.explicitGrab =
            explicitGrab != data->end() && explicitGrab->is_boolean() && explicitGrab->get<bool>();
        return request;
    } catch (const WrongType&) {
        return std::nullopt;
    } catch (const std::exception&) {
        // Only allocation can fail here; a message we cannot hold is dropped.
        return std::nullopt;
    }
}

} // namespace zib::protocol
