#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

// Parsing of JSON that came from outside the process (a phone, the relay, the
// pairing server). Copying, comparing, printing or hashing a JSON value recurses
// once per nesting level, so the nesting such text may have is bounded where it
// is parsed; every parser of outside JSON goes through here.
namespace zib::protocol {

// The deepest nesting of arrays and objects accepted. Our messages nest four
// levels at most; 64 leaves room for any sane extension and keeps the
// recursion of every later walk over the value a few kilobytes of stack.
inline constexpr int kMaxJsonDepth = 64;

// Text nested deeper than kMaxJsonDepth. A JSON exception, so callers that
// refuse malformed JSON refuse this the same way.
class JsonTooDeep : public nlohmann::json::exception {
public:
    JsonTooDeep();
};

// Parses text; throws nlohmann::json::parse_error for text that is not JSON
// and JsonTooDeep, before anything is built, for text that opens a value
// deeper than kMaxJsonDepth.
nlohmann::json parseBoundedJson(std::string_view text);

// The same, but a discarded value (is_discarded()) for text parseBoundedJson
// would refuse.
nlohmann::json parseBoundedJsonOrDiscarded(std::string_view text);

} // namespace zib::protocol
