/*
 * Converts window records between JSON and structs, and hashes them in step with their equality.
 * Each fromJson first makes sure it has an object, then reads the keys through helpers that differ
 * in strictness: textForm takes any value, while realOrZero and textOrEmpty throw
 * WindowRecordError for the wrong kind. Absent and null keys are treated alike by all of them. The
 * toJson methods build ordered objects, so the order of the entries in the code is the order on
 * the wire.
 */
#include "protocol/window_records.h"

#include <functional>

namespace zib::protocol {

namespace {

using Json = nlohmann::json;

// The value of key, or none when it is absent or null.
const Json* field(const Json& object, const char* key) {
    const auto found = object.find(key);
    return found == object.end() || found->is_null() ? nullptr : &*found;
}

// Has to run before the field lookups, which expect an object; record only names the culprit in
// the error text.
void requireObject(const Json& json, const char* record) {
    if (!json.is_object()) {
        throw WindowRecordError(std::string(record) + " is not a map");
    }
}

// Texts as they are; any other value as its JSON text (42 gives "42").
std::optional<std::string> textForm(const Json& object, const char* key) {
    const Json* value = field(object, key);
    if (!value) {
        return std::nullopt;
    }
    // The replace handler matters for arrays and objects that hold strings with broken UTF-8,
    // where dump would throw by default. A plain string is copied without that treatment.
    return value->is_string() ? value->get<std::string>()
                              : value->dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

double realOrZero(const Json& object, const char* key) {
    const Json* value = field(object, key);
    if (!value) {
        return 0.0;
    }
    if (!value->is_number()) {
        throw WindowRecordError(std::string("window bounds \"") + key + "\" is not a number");
    }
    return value->get<double>();
}

// Stricter than textForm: the number 42 throws here instead of becoming "42".
std::string textOrEmpty(const Json& object, const char* key, const char* record) {
    const Json* value = field(object, key);
    if (!value) {
        return {};
    }
    if (!value->is_string()) {
        throw WindowRecordError(std::string(record) + " \"" + key + "\" is not a text");
    }
    return value->get<std::string>();
}

// Mixes one field's hash into the running seed. The shifts make the result depend on the order of
// the fields, so swapping x and y generally changes the hash.
void combine(std::size_t& seed, std::size_t hash) {
    seed ^= hash + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

} // namespace

WindowBounds WindowBounds::fromJson(const Json& json) {
    requireObject(json, "window bounds");
    // Braced initialisers are evaluated left to right, so with several bad keys the error names
    // the first in this order.
    return {realOrZero(json, "x"), realOrZero(json, "y"), realOrZero(json, "width"),
            realOrZero(json, "height")};
}

nlohmann::ordered_json WindowBounds::toJson() const {
    // A list made up of pairs that start with a string becomes a JSON object, not an array.
    return {{"x", x}, {"y", y}, {"width", width}, {"height", height}};
}

WindowInfo WindowInfo::fromJson(const Json& json) {
    requireObject(json, "window");
    WindowInfo info;
    info.id = textForm(json, "id").value_or("");
    info.title = textForm(json, "title").value_or("");
    info.appName = textForm(json, "appName").value_or("");
    info.iconHash = textForm(json, "iconHash");
    // When the key is absent or null, the member keeps its default of true.
    if (const Json* onStreamingDisplay = field(json, "isOnStreamingDisplay")) {
        if (!onStreamingDisplay->is_boolean()) {
            throw WindowRecordError("window \"isOnStreamingDisplay\" is not a bool");
        }
        info.isOnStreamingDisplay = onStreamingDisplay->get<bool>();
    }
    // Bounds that are not an object are ignored, but an object with a bad number inside still
    // makes the whole record throw.
    if (const Json* bounds = field(json, "bounds"); bounds && bounds->is_object()) {
        info.bounds = WindowBounds::fromJson(*bounds);
    }
    return info;
}

nlohmann::ordered_json WindowInfo::toJson() const {
    nlohmann::ordered_json json = {
        {"id", id}, {"title", title}, {"appName", appName}, {"isOnStreamingDisplay", isOnStreamingDisplay}};
    if (bounds) {
        json["bounds"] = bounds->toJson();
    }
    // Written as a constant; WindowInfo has no such member and fromJson does not read the key.
    json["isWatched"] = false;
    if (iconHash) {
        json["iconHash"] = *iconHash;
    }
    return json;
}

std::string WindowInfo::toString() const {
    return "WindowInfo(id: " + id + ", title: " + title + ", appName: " + appName + ")";
}

// WindowSnapshot compares its windows with this operator, so two snapshots that differ only in
// isOnStreamingDisplay are equal. The hash below must cover no field that is left out here.
bool WindowInfo::operator==(const WindowInfo& other) const {
    return id == other.id && title == other.title && appName == other.appName && bounds == other.bounds &&
           iconHash == other.iconHash;
}

WindowIconData WindowIconData::fromJson(const Json& json) {
    requireObject(json, "window icon");
    return {textOrEmpty(json, "hash", "window icon"), textOrEmpty(json, "data", "window icon")};
}

nlohmann::ordered_json WindowIconData::toJson() const {
    return {{"hash", hash}, {"data", data}};
}

} // namespace zib::protocol

std::size_t
std::hash<zib::protocol::WindowBounds>::operator()(const zib::protocol::WindowBounds& bounds) const noexcept {
    std::size_t seed = 0;
    // 0.0 and -0.0 compare equal, and std::hash<double> gives equal values the same hash, so equal
    // bounds hash alike.
    for (const double value : {bounds.x, bounds.y, bounds.width, bounds.height}) {
        zib::protocol::combine(seed, std::hash<double>{}(value));
    }
    return seed;
}

std::size_t
std::hash<zib::protocol::WindowInfo>::operator()(const zib::protocol::WindowInfo& info) const noexcept {
    std::size_t seed = 0;
    for (const std::string* text : {&info.id, &info.title, &info.appName}) {
        zib::protocol::combine(seed, std::hash<std::string>{}(*text));
    }
    // Hashing the optional uses the WindowBounds hash above when bounds are present.
    zib::protocol::combine(seed, std::hash<std::optional<zib::protocol::WindowBounds>>{}(info.bounds));
    zib::protocol::combine(seed, std::hash<std::optional<std::string>>{}(info.iconHash));
    return seed;
}
