#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

// A checkpoint of a terminal's mouse reporting modes at an output offset, sent
// to a phone when it attaches to a session so that its own terminal reports the
// mouse as the host's terminal does. Built on the host from the live engine;
// read by the phone client.
namespace zib::protocol {

// The mouse-related private modes, in their canonical order.
inline constexpr std::array<int, 8> kTerminalMouseModes = {9, 1000, 1002, 1003, 1005, 1006, 1015, 1016};
// Tracking modes: press only, press and release, motion with a button held, all motion.
inline constexpr std::array<int, 4> kTerminalMouseTrackingModes = {9, 1000, 1002, 1003};
// Report encodings: UTF-8, SGR, URXVT, SGR with pixel coordinates.
inline constexpr std::array<int, 4> kTerminalMouseEncodingModes = {1005, 1006, 1015, 1016};

// Raised for a mode, offset or combination the constructor or fromJson rejects.
class TerminalMouseStateError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

class TerminalMouseState {
public:
    // Validates: every enabled mode must be one of kTerminalMouseModes (stored
    // in canonical order without repeats), the offset must not be negative, and
    // each effective mode must be reachable from the enabled ones.
    TerminalMouseState(const std::vector<int>& enabledModes, int encodingMode, std::int64_t offset,
                       int trackingMode);

    std::int64_t offset() const { return _offset; }
    const std::vector<int>& enabledModes() const { return _enabledModes; }
    int trackingMode() const { return _trackingMode; }
    int encodingMode() const { return _encodingMode; }

    // {"offset", "enabledModes", "trackingMode", "encodingMode"}, in this order.
    nlohmann::ordered_json toJson() const;
    // The inverse of toJson; wrong types and invalid states raise TerminalMouseStateError.
    static TerminalMouseState fromJson(const nlohmann::json& json);

    bool operator==(const TerminalMouseState&) const = default;

private:
    std::vector<int> _enabledModes;
    int _encodingMode;
    std::int64_t _offset;
    int _trackingMode;
};

} // namespace zib::protocol
