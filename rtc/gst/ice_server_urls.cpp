#include "rtc/gst/ice_server_urls.h"

#include <cctype>

namespace zib::rtc::gst {
namespace {

// RFC 3986 userinfo: everything but the unreserved characters is escaped, so
// a ':' or '@' in a credential cannot change where the URL splits.
std::string percentEncoded(const std::string& text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, because a negative char would be invalid for isalnum and would index outside hex.
    // Bytes are escaped one by one: ':' is 0x3A, so the high half gives '3', the low half 'A', and
    // the output is "%3A".
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

// Accepts a single string or an array of them; a missing field gives no URLs, and array items that
// are not strings are passed over.
std::vector<std::string> urlsOf(const nlohmann::json& server) {
    std::vector<std::string> urls;
    auto it = server.find("urls");
    if (it == server.end()) {
        return urls;
    }
    if (it->is_string()) {
        urls.push_back(it->get<std::string>());
    } else if (it->is_array()) {
        for (const auto& url : *it) {
            if (url.is_string()) {
                urls.push_back(url.get<std::string>());
            }
        }
    }
    return urls;
}

// A missing field and one that is not a string both read as empty.
std::string stringField(const nlohmann::json& server, const char* key) {
    auto it = server.find(key);
    return it != server.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// "scheme:rest" with the scheme in lower case, or nothing.
std::optional<std::pair<std::string, std::string>> splitScheme(const std::string& url) {
    // Only the first colon splits, so the port stays in the rest: "TURN:host:3478" gives "turn"
    // and "host:3478".
    auto colon = url.find(':');
    if (colon == std::string::npos) {
        return std::nullopt;
    }
    std::string scheme = url.substr(0, colon);
    for (auto& c : scheme) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    std::string rest = url.substr(colon + 1);
    // Tolerate the "scheme://host" spelling as well.
    if (rest.rfind("//", 0) == 0) {
        rest.erase(0, 2);
    }
    return std::make_pair(scheme, rest);
}

} // namespace

IceServerUrls iceServerUrls(const nlohmann::json& configuration) {
    IceServerUrls result;
    auto servers = configuration.find("iceServers");
    if (servers == configuration.end() || !servers->is_array()) {
        return result;
    }
    for (const auto& server : *servers) {
        if (!server.is_object()) {
            continue;
        }
        const std::string username = stringField(server, "username");
        const std::string credential = stringField(server, "credential");
        for (const auto& url : urlsOf(server)) {
            auto parts = splitScheme(url);
            // Skips text without a colon, and a bare "stun:" that names no host.
            if (!parts || parts->second.empty()) {
                continue;
            }
            const auto& [scheme, rest] = *parts;
            if (scheme == "stun" || scheme == "stuns") {
                // Only one STUN server is kept, the first in the list; later ones are ignored.
                if (!result.stunServer) {
                    result.stunServer = "stun://" + rest;
                }
            } else if ((scheme == "turn" || scheme == "turns") && !username.empty()) {
                result.turnServers.push_back(scheme + "://" + percentEncoded(username) + ":" +
                                             percentEncoded(credential) + "@" + rest);
            }
        }
    }
    return result;
}

} // namespace zib::rtc::gst
