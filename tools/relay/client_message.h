#pragma once

#include "protocol/bounded_json.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

// How the relay reads what a WebSocket client sends (parsed with the nesting
// bound of protocol/bounded_json.h): the fields of a register message, and the route an
// envelope's payload names. Pure functions over nlohmann-json, called by the
// signaling router and run by the fuzz target.
namespace zib::relay {

// Registered ids are addresses, not content: a bound keeps them short.
constexpr std::size_t kMaxDeviceIdBytes = 256;

struct Registration {
    std::string deviceId;
    std::optional<std::string> deviceType;
    std::optional<std::string> publicKey;
    bool hasProof = false;            // "data" names a "proof", of whatever form
    std::optional<std::string> proof; // when that proof is a text
};

// The register message's fields; none when its "from" is not a text of 1 to
// kMaxDeviceIdBytes bytes.
std::optional<Registration> parseRegistration(const nlohmann::json& message);

struct Route {
    std::string from;
    std::string to;
};

// The "from" and "to" texts of an envelope's payload; none when the payload is
// not a JSON object (within the depth bound) with both.
std::optional<Route> parseRoute(std::string_view payload);

} // namespace zib::relay
