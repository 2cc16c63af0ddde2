/*
 * Stands in for the receiver of a client session's events, so that a test can check what was
 * reported, with which payload and in which order. All callbacks add a line to one shared event
 * list, and those that carry a payload also append it whole to a vector of its own. The nth entry
 * of such a vector therefore belongs to the nth line of that kind, counted over all ids together.
 */
#pragma once

#include "app/session/client_session_delegate.h"

#include <string>
#include <vector>

namespace zibtest {

// Records every call a ClientSession makes, in order, as short texts
// ("state connected", "offer sdp-1", "input open", "input <text>", ...), and
// keeps the payloads that are too large to print.
class RecordingSessionDelegate : public zib::ClientSessionDelegate {
public:
    void onSessionStateChanged(const QString& id, quint64 generation,
                               zib::rtc::PeerConnectionState state) override {
        // The generation goes into the text alone, as in "state connected g2"; the states vector
        // keeps neither it nor the id.
        record(id, "state " + zib::rtc::toString(state) + " g" + std::to_string(generation));
        states.push_back(state);
    }
    void onSessionIceCandidate(const QString& id, const zib::rtc::IceCandidate& candidate) override {
        record(id, "candidate " + candidate.candidate);
        candidates.push_back(candidate);
    }
    void onSessionOffer(const QString& id, const zib::rtc::SessionDescription& description) override {
        record(id, "offer " + description.sdp);
        offers.push_back(description);
    }
    void onSessionDataChannelOpen(const QString& id) override { record(id, "input open"); }
    void onSessionDataChannelMessage(const QString& id, const std::string& text) override {
        // Cuts the line after 40 bytes, which may split a multi-byte character; compare against
        // messages when the exact text matters.
        record(id, "message " + text.substr(0, 40));
        messages.push_back(text);
    }
    void onSessionChunkedChannelOpen(const QString& id) override { record(id, "data open"); }
    void onSessionChunkedChannelMessage(const QString& id, quint64 generation,
                                        const std::string& text) override {
        record(id, "data g" + std::to_string(generation) + " " + text.substr(0, 40));
        chunkedMessages.push_back(text);
    }
    void onSessionTerminalChannelOpen(const QString& id) override { record(id, "terminal open"); }
    void onSessionTerminalChannelMessage(const QString& id, const zib::rtc::Bytes& bytes) override {
        // A frame is binary, so the line shows its size instead: an empty frame reads "terminal 0
        // byte(s)".
        record(id, "terminal " + std::to_string(bytes.size()) + " byte(s)");
        terminalFrames.push_back(bytes);
    }

    std::vector<std::string> events;
    std::vector<zib::rtc::PeerConnectionState> states;
    std::vector<zib::rtc::IceCandidate> candidates;
    std::vector<zib::rtc::SessionDescription> offers;
    std::vector<std::string> messages;
    std::vector<std::string> chunkedMessages;
    std::vector<zib::rtc::Bytes> terminalFrames;

private:
    // Puts the id in front, so an input channel opening for id p1 reads "p1: input open".
    void record(const QString& id, std::string event) {
        events.push_back(id.toStdString() + ": " + std::move(event));
    }
};

} // namespace zibtest
