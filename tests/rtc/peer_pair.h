/*
 * Joins two peer connections directly, so that a test can negotiate, open data channels and
 * exchange media without a signalling server. The constructor installs the handlers that carry ICE
 * candidates across and record states and incoming channels. A test then creates channels, calls
 * negotiate() and waits in waitForOpenChannels(), which compares the channels made locally with
 * those that arrived. The helpers after the class make checkable payloads, read codec names out of
 * descriptions and capabilities, and open a screen stream.
 */
#pragma once

#include "rtc/webrtc.h"
#include "tests/support/async_test.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

// Two peer connections in one process: the offerer plays the host, the
// answerer the phone. Candidates go straight from one to the other; the
// answerer's channels are collected by label as they arrive.
namespace zibtest {

using namespace std::chrono_literals;

class PeerPair {
public:
    PeerPair() {
        auto& factory = zib::rtc::defaultPeerConnectionFactory();
        // A STUN server inside the test namespace: nothing answers it.
        const nlohmann::json configuration = {{"iceServers", {{{"urls", "stun:10.77.0.2:3478"}}}},
                                              {"sdpSemantics", "unified-plan"}};
        offerer = factory.createPeerConnection(configuration);
        answerer = factory.createPeerConnection(configuration);
        // Candidates are recorded before they are forwarded, so a test can inspect what the
        // offerer gathered. The outcome of adding one is not looked at here.
        offerer->setOnIceCandidate([this](const zib::rtc::IceCandidate& candidate) {
            offererCandidates.push_back(candidate);
            auto added = answerer->addIceCandidate(candidate);
        });
        // The phone's candidates carry only their mid, as a browser may send them.
        answerer->setOnIceCandidate([this](zib::rtc::IceCandidate candidate) {
            // The candidate is taken by value, so dropping the index changes this copy and leaves
            // the mid to identify the media section.
            candidate.sdpMLineIndex.reset();
            auto added = offerer->addIceCandidate(candidate);
        });
        offerer->setOnConnectionState(
            [this](zib::rtc::PeerConnectionState state) { offererStates.push_back(state); });
        answerer->setOnDataChannel([this](std::shared_ptr<zib::rtc::DataChannel> channel) {
            auto label = channel->label();
            // The state handler goes in before the channel is published in remoteChannels. It
            // captures a copy of the label and not the channel, so the channel does not keep
            // itself alive through its own handler.
            channel->setOnStateChange(
                [this, label](zib::rtc::DataChannelState state) { remoteStates[label].push_back(state); });
            remoteChannels[label] = std::move(channel);
        });
    }

    // Both closes are started before either is awaited, so the two ends shut down side by side.
    // Events are drained last, while the members still exist, because the handlers capture this.
    ~PeerPair() {
        auto offererClosed = offerer->close();
        auto answererClosed = answerer->close();
        await(offererClosed);
        await(answererClosed);
        drainEvents();
    }

    // The host's three channels, as it creates them.
    void createHostChannels() {
        // Input may lose a message after three retransmissions; the other two set no limit. Call
        // this before negotiate(), so that the offer has a data channel section to negotiate.
        zib::rtc::DataChannelInit input;
        input.maxRetransmits = 3;
        input.protocol = "sctp";
        zib::rtc::DataChannelInit reliable;
        reliable.protocol = "sctp";
        localChannels["input"] = offerer->createDataChannel("input", input);
        localChannels["data"] = offerer->createDataChannel("data", reliable);
        localChannels["terminal"] = offerer->createDataChannel("terminal", reliable);
    }

    // One offer/answer round started by the offerer.
    void negotiate(nlohmann::json constraints = {
                       {"mandatory", {{"OfferToReceiveAudio", false}, {"OfferToReceiveVideo", false}}}}) {
        // Each step is awaited because the next depends on it: an answer can be created only after
        // the remote offer is set. Both descriptions are kept for tests to inspect.
        lastOffer = await(offerer->createOffer(constraints), 30s);
        await(offerer->setLocalDescription(lastOffer), 30s);
        await(answerer->setRemoteDescription(lastOffer), 30s);
        lastAnswer = await(answerer->createAnswer(), 30s);
        await(answerer->setLocalDescription(lastAnswer), 30s);
        await(offerer->setRemoteDescription(lastAnswer), 30s);
    }

    [[nodiscard]] bool waitForOpenChannels() {
        return waitUntil(
            [this] {
                // Comparing the sizes first keeps operator[] below from inserting a null channel
                // for a label that has not arrived. Without local channels, 0 equals 0 and the
                // wait succeeds at once.
                if (remoteChannels.size() != localChannels.size()) {
                    return false;
                }
                for (const auto& [label, channel] : localChannels) {
                    if (channel->state() != zib::rtc::DataChannelState::Open ||
                        remoteChannels[label]->state() != zib::rtc::DataChannelState::Open) {
                        return false;
                    }
                }
                return true;
            },
            60s);
    }

    // Both lookups use at(), so an unknown label throws std::out_of_range instead of yielding a
    // null channel.
    std::shared_ptr<zib::rtc::DataChannel> local(const std::string& label) { return localChannels.at(label); }
    std::shared_ptr<zib::rtc::DataChannel> remote(const std::string& label) {
        return remoteChannels.at(label);
    }

    std::shared_ptr<zib::rtc::PeerConnection> offerer;
    std::shared_ptr<zib::rtc::PeerConnection> answerer;
    std::map<std::string, std::shared_ptr<zib::rtc::DataChannel>> localChannels;
    std::map<std::string, std::shared_ptr<zib::rtc::DataChannel>> remoteChannels;
    std::map<std::string, std::vector<zib::rtc::DataChannelState>> remoteStates;
    std::vector<zib::rtc::PeerConnectionState> offererStates;
    std::vector<zib::rtc::IceCandidate> offererCandidates;
    zib::rtc::SessionDescription lastOffer;
    zib::rtc::SessionDescription lastAnswer;
};

// The i / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 0, but byte 256 is
// (7936 + 1) & 0xFF = 1. Swapped or lost blocks of that size therefore show up in a comparison.
inline zib::rtc::Bytes patternBytes(std::size_t size) {
    zib::rtc::Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>((i * 31 + i / 251) & 0xFF);
    }
    return bytes;
}

// The rtpmap names of the first m=video line, in its payload order.
inline std::vector<std::string> videoCodecNames(const std::string& sdp) {
    std::vector<std::string> names;
    std::smatch match;
    // For "m=video 9 UDP/TLS/RTP/SAVPF 96 97" the capture is "96 97". A description without a
    // video line gives an empty list.
    if (!std::regex_search(sdp, match, std::regex("m=video \\d+ \\S+ ([0-9 ]+)"))) {
        return names;
    }
    std::istringstream payloads(match[1].str());
    std::string payload;
    while (payloads >> payload) {
        std::smatch rtpmap;
        // "a=rtpmap:96 VP8/90000" yields "VP8". A payload type without an rtpmap line is left out,
        // so the result can be shorter than the payload list.
        if (std::regex_search(sdp, rtpmap, std::regex("a=rtpmap:" + payload + " ([A-Za-z0-9-]+)/"))) {
            names.push_back(rtpmap[1].str());
        }
    }
    return names;
}

inline std::vector<std::string> encodingNames(const std::vector<zib::rtc::RtpCodecCapability>& codecs) {
    std::vector<std::string> names;
    for (const auto& codec : codecs) {
        // "video/VP8" becomes "VP8". Without a slash, npos + 1 wraps to 0 and the whole string is
        // kept.
        names.push_back(codec.mimeType.substr(codec.mimeType.find('/') + 1));
    }
    return names;
}

// The blank screen of a machine without a display, as a local stream.
inline std::shared_ptr<zib::rtc::MediaStream> blankScreen() {
    ::setenv("ZIB_HEADLESS", "1", 1);
    const nlohmann::json constraints = {{"video", {{"deviceId", {{"exact", "0"}}}}}, {"audio", false}};
    return await(zib::rtc::defaultMediaDevices().getDisplayMedia(constraints), 30s);
}

} // namespace zibtest
