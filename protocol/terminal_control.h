#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

// The terminal control requests a phone sends (messages whose "type" begins
// with "terminal_") and how their "data" fields are read. The terminal bridge
// decodes every such message here before acting on it.
namespace zib::protocol {

inline constexpr std::string_view kTerminalMessagePrefix = "terminal_";

inline constexpr int kDefaultTerminalColumns = 80;
inline constexpr int kDefaultTerminalRows = 24;

enum class TerminalRequestKind { create, destroy, list, attach, resize, grab };

// The wire "type" of a request kind ("terminal_create", ...).
std::string_view terminalRequestType(TerminalRequestKind kind);

// One request with every field it may carry. Absent and null fields are none
// or their default; numbers given for the grid and the offset are truncated
// toward zero (and held to the range of their type).
struct TerminalRequest {
    TerminalRequestKind kind = TerminalRequestKind::list;
    std::optional<std::int64_t> reqId;
    std::optional<std::int64_t> sid;
    std::optional<std::string> command;
    int cols = kDefaultTerminalColumns;
    int rows = kDefaultTerminalRows;
    std::int64_t nextOffset = 0;
    // Only the boolean true asks for an explicit grab.
    bool explicitGrab = false;
};

// The request kind a decoded message names, or none when it is not a JSON
// object whose "type" is one of the six request types.
std::optional<TerminalRequestKind> terminalRequestKind(const nlohmann::json& message);

// The request, or none when the message names no request or one of "data",
// "reqId", "sid", "command", "cols", "rows" or "nextOffset" has the wrong JSON
// type ("data" an object, "reqId" and "sid" integers, "command" a text, the
// others numbers). Never throws.
std::optional<TerminalRequest> decodeTerminalRequest(const nlohmann::json& message);

} // namespace zib::protocol
