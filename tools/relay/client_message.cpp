/*
 * Turns JSON from a client into plain strings, or none when a required text is missing. Both
 * parsers read members through textAt, so a member of another type counts as absent. A
 * registration starts from an already parsed message, while a route parses its payload first.
 */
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

std::optional<Registration> parseRegistration(const Json& message) {
    auto deviceId = textAt(message, "from");
    if (!deviceId || deviceId->empty() || deviceId->size() > kMaxDeviceIdBytes) {
        return std::nullopt;
    }
    Registration registration{std::move(*deviceId), {}, {}, false, {}};
    // Without an object here the registration still succeeds, with its optional fields unset.
    const auto data = message.find("data");
    if (data != message.end() && data->is_object()) {
        registration.deviceType = textAt(*data, "deviceType");
        registration.publicKey = textAt(*data, "publicKey");
        // Also true for a null or numeric proof, where textAt gives none.
        registration.hasProof = data->contains("proof");
        registration.proof = textAt(*data, "proof");
    }
    return registration;
}

std::optional<Route> parseRoute(std::string_view payload) {
    const Json parsed = protocol::parseBoundedJsonOrDiscarded(payload);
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
