/*
 * Checks and converts the mouse mode checkpoint. Both ways of making a state end in the
 * constructor, which normalizes the enabled modes and then tests the offset and the two effective
 * modes against them. fromJson adds the checks that JSON needs, on types and on numbers too large
 * for int, before it hands over plain values. The class has no setters, so a state that was built
 * stays consistent unless it is assigned over.
 */
#include "protocol/terminal_mouse_state.h"

#include <algorithm>
#include <string>

namespace zib::protocol {

namespace {

bool contains(const auto& list, int value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Rejects unknown modes first, then walks the canonical list instead of the given one, which sorts
// and removes repeats in one pass: {1006, 1000, 1006} becomes {1000, 1006}. Equality of two states
// relies on this form.
std::vector<int> normalizedModes(const std::vector<int>& given) {
    for (const int mode : given) {
        if (!contains(kTerminalMouseModes, mode)) {
            throw TerminalMouseStateError("Unsupported terminal mouse mode: " + std::to_string(mode));
        }
    }
    std::vector<int> modes;
    for (const int mode : kTerminalMouseModes) {
        if (contains(given, mode)) {
            modes.push_back(mode);
        }
    }
    return modes;
}

// A mode set by the program becomes effective and a reset falls back to 0, so
// an effective mode must have its flag set, and 0 is out of reach only when
// every candidate's flag is set.
void requireReachable(int mode, const std::array<int, 4>& candidates, const std::vector<int>& enabled) {
    // With only 1000 enabled, tracking mode 1000 or 0 passes and 1002 fails. With 9, 1000, 1002
    // and 1003 all enabled, 0 fails.
    const bool reachable = mode == 0
                               ? !std::all_of(candidates.begin(), candidates.end(),
                                              [&](int candidate) { return contains(enabled, candidate); })
                               : contains(candidates, mode) && contains(enabled, mode);
    if (!reachable) {
        throw TerminalMouseStateError("Unreachable effective terminal mouse mode: " + std::to_string(mode));
    }
}

} // namespace

TerminalMouseState::TerminalMouseState(const std::vector<int>& enabledModes, int encodingMode,
                                       std::int64_t offset, int trackingMode)
    : _enabledModes(normalizedModes(enabledModes))
    , _encodingMode(encodingMode)
    , _offset(offset)
    , _trackingMode(trackingMode) {
    if (offset < 0) {
        throw TerminalMouseStateError("offset must be a nonnegative integer");
    }
    requireReachable(trackingMode, kTerminalMouseTrackingModes, _enabledModes);
    requireReachable(encodingMode, kTerminalMouseEncodingModes, _enabledModes);
}

nlohmann::ordered_json TerminalMouseState::toJson() const {
    nlohmann::ordered_json json;
    json["offset"] = _offset;
    json["enabledModes"] = _enabledModes;
    json["trackingMode"] = _trackingMode;
    json["encodingMode"] = _encodingMode;
    return json;
}

TerminalMouseState TerminalMouseState::fromJson(const nlohmann::json& json) {
    const auto integer = [&](const char* key) {
        // The checks run in this order because operator[] on a const JSON value needs an object
        // that holds the key.
        if (!json.is_object() || !json.contains(key) || !json[key].is_number_integer()) {
            throw TerminalMouseStateError(std::string(key) + " must be an integer");
        }
        return json[key].get<std::int64_t>();
    };
    const auto mode = [&](const char* key) {
        const std::int64_t value = integer(key);
        // Tested before the cast to int, which could otherwise turn a large number into a valid
        // mode: 4294968296 would become 1000.
        if (value < 0 || value > 0xFFFF) {
            throw TerminalMouseStateError("Unreachable effective terminal mouse mode: " +
                                          std::to_string(value));
        }
        return static_cast<int>(value);
    };
    const std::int64_t offset = integer("offset");
    // A message that is not an object has already been rejected by the offset read above. The
    // conditional yields a temporary, which the const reference keeps alive to the end of the
    // function.
    const auto& list = json.contains("enabledModes") ? json["enabledModes"] : nlohmann::json();
    if (!list.is_array()) {
        throw TerminalMouseStateError("enabledModes must be an array of integers");
    }
    std::vector<int> enabled;
    for (const auto& item : list) {
        if (!item.is_number_integer()) {
            throw TerminalMouseStateError("enabledModes must be an array of integers");
        }
        const auto value = item.get<std::int64_t>();
        // The second test catches values that match a mode only after narrowing, such as
        // 4294968296, which casts to 1000.
        if (!contains(kTerminalMouseModes, static_cast<int>(value)) || value != static_cast<int>(value)) {
            throw TerminalMouseStateError("Unsupported terminal mouse mode: " + std::to_string(value));
        }
        enabled.push_back(static_cast<int>(value));
    }
    return TerminalMouseState(enabled, mode("encodingMode"), offset, mode("trackingMode"));
}

} // namespace zib::protocol
