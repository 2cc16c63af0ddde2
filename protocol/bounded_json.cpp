#include "protocol/bounded_json.h"

namespace zib::protocol {

namespace {

using Json = nlohmann::json;

// nlohmann's own exception ids run from 101 to 501; this one sits apart.
constexpr int kTooDeepId = 601;

// Whether text opens arrays or objects more than kMaxJsonDepth levels deep,
// read the way the JSON lexer reads it: brackets inside strings (escapes
// included) do not count. One pass over the bytes before the parse, cheaper
// than a callback on every parse event; where the text is not JSON the parser
// stops at the same place the lexer would, never deeper than counted here.
bool nestsTooDeep(std::string_view text) {
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxJsonDepth) {
                return true;
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

} // namespace

JsonTooDeep::JsonTooDeep()
    : Json::exception(kTooDeepId, "JSON nested too deeply") {}

Json parseBoundedJson(std::string_view text) {
    if (nestsTooDeep(text)) {
        throw JsonTooDeep();
    }
    return Json::parse(text);
}

Json parseBoundedJsonOrDiscarded(std::string_view text) {
    if (nestsTooDeep(text)) {
        return Json(Json::value_t::discarded);
    }
    return Json::parse(text, nullptr, /*allow_exceptions=*/false);
}

} // namespace zib::protocol
