#pragma once

#include "rtc/rtc_types.h"

#include <QString>
#include <string>

namespace zib {

// What a ClientSession reports to its owner (the session manager): connection
// state, the offers and local ICE candidates to relay to the phone, and the
// events and messages of its three data channels. Every call comes on the main
// thread, carries the session's device id, and none comes after the session
// began to close. Texts are the channels' UTF-8 message texts.
class ClientSessionDelegate {
public:
    virtual ~ClientSessionDelegate() = default;

    virtual void onSessionStateChanged(const QString& deviceId, quint64 generation,
                                       rtc::PeerConnectionState state) = 0;
    virtual void onSessionIceCandidate(const QString& deviceId, const rtc::IceCandidate& candidate) = 0;
    // The offer was created and set as the session's local description.
    virtual void onSessionOffer(const QString& deviceId, const rtc::SessionDescription& description) = 0;

    // "input" opened; a text message on "input", or a text message on "terminal".
    virtual void onSessionDataChannelOpen(const QString& deviceId) = 0;
    virtual void onSessionDataChannelMessage(const QString& deviceId, const std::string& text) = 0;
    // "data" opened; one complete (reassembled) message on "data".
    virtual void onSessionChunkedChannelOpen(const QString& deviceId) = 0;
    virtual void onSessionChunkedChannelMessage(const QString& deviceId, quint64 generation,
                                                const std::string& text) = 0;
    // "terminal" opened; a binary frame on "terminal".
    virtual void onSessionTerminalChannelOpen(const QString& deviceId) = 0;
    virtual void onSessionTerminalChannelMessage(const QString& deviceId, const rtc::Bytes& bytes) = 0;
};

} // namespace zib
