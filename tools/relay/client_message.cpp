#include "tools/relay/client_message.h"

namespace zib::relay {

namespace {

using Json = nlohmann::json;

std::optional<std::string> textAt(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

} // namespace

Json parseBoundedJson(std::string_view text) {
    bool tooDeep = false;
    // Returning false for a container that opens too deep leaves it, and all
    // inside it, unbuilt; the parse itself does not recurse.
    const Json::parser_callback_t bound = [&tooDeep](int depth, Json::parse_event_t event, Json&) {
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
            depth >= kMaxJsonDepth) {
            tooDeep = true;
            return false;
        }
        return true;
    };
    Json parsed = Json::parse(text, bound, /*allow_exceptions=*/false);
    if (tooDeep) {
        return Json(Json::value_t::discarded);
    }
    return parsed;
}

std::optional<Registration> parseRegistration(const Json& message) {
    auto deviceId = textAt(message, "from");
    if (!deviceId || deviceId->empty() || deviceId->size() > kMaxDeviceIdBytes) {
        return std::nullopt;
    }
    Registration registration{std::move(*deviceId), {}, {}, false, {}};
    const auto data = message.find("data");
    if (data != message.end() && data->is_object()) {
        registration.deviceType = textAt(*data, "deviceType");
        registration.publicKey = textAt(*data, "publicKey");
        registration.hasProof = data->contains("proof");
        registration.proof = textAt(*data, "proof");
    }
    return registration;
}

std::optional<Route> parseRoute(std::string_view payload) {
    const Json parsed = parseBoundedJson(payload);
    if (!parsed.is_object()) {
        return std::nullopt;
    }
    auto from = textAt(parsed, "from");
    auto to = textAt(parsed, "to");
    if (!from || !to) {
        return std::nullopt;
    }
    return Route{std::move(*from), std::move(*to)};
}

} // namespace zib::relay
