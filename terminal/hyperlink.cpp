/*
 * Parses an OSC 8 payload into a link value and hashes such values for interning. Parsing checks
 * the target first and looks for the id only once the target is accepted.
 */
#include "terminal/hyperlink.h"

#include <algorithm>
#include <functional>

namespace zib::terminal {

namespace {

constexpr std::string_view kIdKey = "id=";

bool isUriByte(char c) {
    return c > ' ' && c < 0x7f;
}

// The value of "id=" among the colon-separated parameters, or empty.
std::string_view idParameter(std::string_view parameters) {
    // With "x=1:id=7" the first pass drops "x=1:" and the second returns "7"; the first id wins.
    while (!parameters.empty()) {
        const std::size_t colon = parameters.find(':');
        const std::string_view parameter = parameters.substr(0, colon);
        if (parameter.starts_with(kIdKey)) {
            return parameter.substr(kIdKey.size());
        }
        if (colon == std::string_view::npos) {
            break;
        }
        parameters.remove_prefix(colon + 1);
    }
    return {};
}

} // namespace

std::optional<Hyperlink> Hyperlink::parse(std::string_view payload) {
    // Only the first semicolon separates, so the URI may contain more of them.
    const std::size_t separator = payload.find(';');
    if (separator == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view uri = payload.substr(separator + 1);
    if (uri.empty() || uri.size() > kMaxUriBytes || !std::all_of(uri.begin(), uri.end(), isUriByte)) {
        return std::nullopt;
    }
    const std::string_view id = idParameter(payload.substr(0, separator));
    return Hyperlink{std::string(id.substr(0, kMaxIdBytes)), std::string(uri)};
}

std::size_t HyperlinkHash::operator()(const Hyperlink& link) const {
    const std::hash<std::string> hash;
    // Both fields take part, as in operator==: equal targets with different ids remain separate
    // links.
    return hash(link.uri) * 31 + hash(link.id);
}

} // namespace zib::terminal
