#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zib::terminal {

// A hyperlink a program put on the text that follows it (OSC 8): the target
// and the "id" parameter, which ties together cells of one link that are not
// next to each other (a link broken over lines by a program's own layout).
struct Hyperlink {
    // Longer targets are refused: the text gets no link.
    static constexpr std::size_t kMaxUriBytes = 2048;
    // Longer ids are cut to this length.
    static constexpr std::size_t kMaxIdBytes = 250;

    std::string id;
    std::string uri;

    bool operator==(const Hyperlink&) const = default;

    // The link an OSC 8 payload ("params;URI") starts, or none when it ends
    // the current one: an empty URI, or one that is too long or holds bytes
    // other than printable ASCII.
    static std::optional<Hyperlink> parse(std::string_view payload);
};

struct HyperlinkHash {
    std::size_t operator()(const Hyperlink& link) const;
};

} // namespace zib::terminal
