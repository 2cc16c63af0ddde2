#include "protocol/bounded_json.h"

namespace zib::protocol {

namespace {

using Json = nlohmann::json;

// nlohmann's own exception ids run from 101 to 501; this one sits apart.
constexpr int kTooDeepId = 601;

// Called for every parse event with the nesting depth of the container the
// event belongs to (0 at the top). A container opening at depth d nests d + 1
// levels deep.
bool refuseTooDeep(int depth, Json::parse_event_t event, Json&) {
    const bool opens =
        event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
    if (opens && depth >= kMaxJsonDepth) {
        throw JsonTooDeep();
    }
    return true;
}

} // namespace

JsonTooDeep::JsonTooDeep()
    : Json::exception(kTooDeepId, "JSON nested too deeply") {}

Json parseBoundedJson(std::string_view text) {
    return Json::parse(text, refuseTooDeep);
}

Json parseBoundedJsonOrDiscarded(std::string_view text) {
    try {
        return Json::parse(text, refuseTooDeep, /*allow_exceptions=*/false);
    } catch (const JsonTooDeep&) {
        return Json(Json::value_t::discarded);
    }
}

} // namespace zib::protocol
