/*
 * Reads and writes the envelope around each text message. tryDecode narrows the parsed JSON step
 * by step and answers none at the first mismatch, keeping only type and data. encode writes the
 * text itself, while toOutgoingJson builds the same three keys as an object; both take the time
 * from timestamp, so they agree on its value.
 */
#include "protocol/wire_message.h"

#include "protocol/bounded_json.h"
#include "protocol/canonical_json.h"

namespace zib::protocol {

namespace {

using Json = nlohmann::json;

// A template because plain and ordered JSON are separate types, each dumped here with its own
// error_handler_t. By default dump throws on broken UTF-8.
template <typename AnyJson>
std::string dumpReplacingBrokenUtf8(const AnyJson& value) {
    return value.dump(-1, ' ', /*ensure_ascii=*/false, AnyJson::error_handler_t::replace);
}

} // namespace

Json WireMessage::toJson() const {
    return Json{{"type", type}, {"data", data}};
}

std::string WireMessage::toString() const {
    return "WireMessage(" + type + ")";
}

std::optional<WireMessage> WireMessageCodec::tryDecode(std::string_view text) noexcept {
    try {
        Json value = parseBoundedJsonOrDiscarded(text);
        // A discarded value is not an object either, so it ends here too.
        if (!value.is_object()) {
            return std::nullopt;
        }
        const auto type = value.find("type");
        if (type == value.end() || !type->is_string() || type->get_ref<const std::string&>().empty()) {
            return std::nullopt;
        }
        WireMessage message{type->get<std::string>(), Json::object()};
        const auto data = value.find("data");
        if (data == value.end() || data->is_null()) {
            return message;
        }
        if (!data->is_object()) {
            return std::nullopt;
        }
        // value is local and not read again, so the data can be moved out instead of copied.
        message.data = std::move(*data);
        return message;
    } catch (...) {
        // Only allocation can fail here; a message we cannot hold is dropped.
        return std::nullopt;
    }
}

double WireMessageCodec::timestamp(Clock::time_point sentAt) {
    // The cast drops fractions of a millisecond: 12.3456 s becomes 12345 ms, then 12.345.
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(sentAt.time_since_epoch()).count();
    return static_cast<double>(milliseconds) / 1000.0;
}

std::string WireMessageCodec::encode(std::string_view type, const nlohmann::ordered_json& data,
                                     Clock::time_point sentAt) {
    // Put together by hand so that the timestamp is written by formatJsonReal and not by dump.
    std::string out = "{\"type\":";
    // Dumping the type as a JSON string adds its quotes and escapes.
    out += dumpReplacingBrokenUtf8(Json(std::string(type)));
    out += ",\"timestamp\":";
    out += formatJsonReal(timestamp(sentAt));
    out += ",\"data\":";
    out += dumpReplacingBrokenUtf8(data);
    out += '}';
    return out;
}

nlohmann::ordered_json WireMessageCodec::toOutgoingJson(std::string_view type, nlohmann::ordered_json data,
                                                        Clock::time_point sentAt) {
    return {{"type", std::string(type)}, {"timestamp", timestamp(sentAt)}, {"data", std::move(data)}};
}

} // namespace zib::protocol
