#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// The window records of the data-channel protocol: what the host tells phones
// about the computer's windows ("window_list", "icon_data"), as read from the
// native window manager's replies. The host's window manager service builds
// them; the phone client reads them.
namespace zib::protocol {

// Raised by fromJson for a value of the wrong kind.
class WindowRecordError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A window's frame as fractions of the streamed display: x and y of the
// top-left corner relative to the display's top-left corner, width and height,
// each divided by the display's size. A window on another display has values
// outside 0 to 1.
struct WindowBounds {
    double x = 0.0;
    double y = 0.0;
    double width = 0.0;
    double height = 0.0;

    // Each key missing or null reads as 0.
    static WindowBounds fromJson(const nlohmann::json& json);
    // {"x", "y", "width", "height"}, all reals.
    nlohmann::ordered_json toJson() const;

    // All four equal (so a NaN field is never equal).
    bool operator==(const WindowBounds&) const = default;
};

struct WindowInfo {
    std::string id;
    std::string title;
    std::string appName;
    std::optional<std::string> iconHash;
    bool isOnStreamingDisplay = true;
    std::optional<WindowBounds> bounds;

    // "id", "title", "appName" and "iconHash" take the text form of any value
    // (absent or null: "" for the first three, none for the icon hash);
    // "isOnStreamingDisplay" is true when absent; "bounds" is read only when
    // it is an object.
    static WindowInfo fromJson(const nlohmann::json& json);
    // {"id", "title", "appName", "isOnStreamingDisplay", "bounds" (when
    // present), "isWatched" (always false), "iconHash" (when present)}.
    nlohmann::ordered_json toJson() const;
    // "WindowInfo(id: …, title: …, appName: …)".
    std::string toString() const;

    // Compares everything but isOnStreamingDisplay.
    bool operator==(const WindowInfo& other) const;
};

// The icon of a window's application: the hash that names it and the base64
// text of the PNG image.
struct WindowIconData {
    std::string hash;
    std::string data;

    // Each key missing or null reads as "".
    static WindowIconData fromJson(const nlohmann::json& json);
    nlohmann::ordered_json toJson() const;

    bool operator==(const WindowIconData&) const = default;
};

// One listing of the windows, in the native side's order, and the focused one.
struct WindowSnapshot {
    std::vector<WindowInfo> windows;
    std::optional<std::string> focusedWindowId;

    bool operator==(const WindowSnapshot&) const = default;
};

} // namespace zib::protocol

template <>
struct std::hash<zib::protocol::WindowBounds> {
    std::size_t operator()(const zib::protocol::WindowBounds& bounds) const noexcept;
};

// Combines the fields the equality compares.
template <>
struct std::hash<zib::protocol::WindowInfo> {
    std::size_t operator()(const zib::protocol::WindowInfo& info) const noexcept;
};
