#pragma once

#include "async/future.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// Our WebRTC API: the operations the client session, the screen capture and the
// command-line phone use, and nothing more. Every callback is delivered on the
// main thread; every asynchronous result is a zib::Future completed there.
namespace zib::rtc {

using Bytes = std::vector<std::uint8_t>;

// A failed WebRTC operation; what() is the text the callers log.
class RtcError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class PeerConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };
enum class IceConnectionState { New, Checking, Connected, Completed, Failed, Disconnected, Closed };
enum class IceGatheringState { New, Gathering, Complete };
enum class DataChannelState { Connecting, Open, Closing, Closed };

// Lower-case names as browsers report them ("connected", "checking", ...).
std::string toString(PeerConnectionState state);
std::string toString(IceConnectionState state);
std::string toString(IceGatheringState state);
std::string toString(DataChannelState state);

struct SessionDescription {
    std::string type; // "offer" or "answer"
    std::string sdp;
};

struct IceCandidate {
    std::string candidate; // the "candidate:..." attribute text
    std::optional<std::string> sdpMid;
    std::optional<int> sdpMLineIndex;
};

struct DataChannelInit {
    bool ordered = true;
    std::optional<int> maxRetransmits;    // absent: reliable
    std::optional<int> maxPacketLifeTime; // absent: no lifetime limit
    std::string protocol;
    bool negotiated = false; // false: announced in-band, the stack picks the stream id
    std::optional<int> id;   // only with negotiated
};

struct DataChannelMessage {
    bool isBinary = false;
    std::string text; // when !isBinary
    Bytes binary;     // when isBinary
};

// A decoded picture as 8-bit RGB rows, width * 3 bytes each; empty before
// the first.
struct DecodedPicture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;
};

// The received video so far, over every remote video track.
struct VideoReceiveStats {
    std::uint64_t decodedFrames = 0;
    std::uint64_t receivedBytes = 0; // RTP packets as they arrived
    int width = 0;                   // of the latest decoded picture; 0 before the first
    int height = 0;
};

struct RtpEncodingParameters {
    bool active = true;
    std::optional<int> maxBitrate;               // bit/s
    std::optional<double> scaleResolutionDownBy; // 1.0 = full size
};

struct RtpParameters {
    std::vector<RtpEncodingParameters> encodings;
};

struct RtpCodecCapability {
    std::string mimeType; // "video/VP9", "video/H264", "audio/opus", ...
    int clockRate = 90000;
    std::optional<int> channels;
    std::string sdpFmtpLine; // e.g. "profile-level-id=42e01f;packetization-mode=1"
};

struct DesktopSource {
    std::string id; // decimal display identifier for screens
    std::string name;
    std::string type; // "screen" or "window"
};

} // namespace zib::rtc
