#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

// Translates a peer connection configuration's "iceServers" list into the URL
// forms webrtcbin takes: one "stun://host:port" server and any number of
// "turn://user:pass@host:port" servers (user and password percent-encoded).
// Called by GstPeerConnection when it builds its webrtcbin.
namespace zib::rtc::gst {

struct IceServerUrls {
    std::optional<std::string> stunServer; // the first STUN URL; webrtcbin takes one
    std::vector<std::string> turnServers;  // every TURN entry that has credentials
};

IceServerUrls iceServerUrls(const nlohmann::json& configuration);

} // namespace zib::rtc::gst
