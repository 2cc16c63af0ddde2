#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

// The probe a phone sends on "data" to check the channel end to end: a "ping"
// whose data holds a "probeId" that the host echoes in a "pong". The session
// routing calls parseDataChannelProbeId on every ping's data.
namespace zib::protocol {

constexpr std::size_t kMaxProbeIdCodePoints = 64;

// The probe id of a message's data: a text of 1 to 64 code points; none for
// anything else (missing, not a text, empty, too long, data not an object).
std::optional<std::string> parseDataChannelProbeId(const nlohmann::json& data);

} // namespace zib::protocol
