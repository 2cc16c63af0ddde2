#pragma once

#include "rtc/data_channel.h"
#include "rtc/gst/peer_certificate_check.h"

#include <atomic>
#include <gst/webrtc/webrtc.h>
#include <memory>
#include <optional>
#include <vector>

// One data channel of a GstPeerConnection, over webrtcbin's
// GstWebRTCDataChannel. Created by the connection for a local channel, or on
// a GStreamer thread when the remote side opens one; everything it reports is
// posted to the main thread, where the handler is looked up when the event is
// delivered (so a handler detached before then is never called). Nothing the
// channel receives, and not its opening, reaches the owner before the peer's
// certificate has been verified.
namespace zib::rtc::gst {

class GstDataChannel : public DataChannel, public std::enable_shared_from_this<GstDataChannel> {
public:
    // Takes its own reference to channel and starts listening to it. Safe on
    // any thread. peer: the connection's certificate check.
    static std::shared_ptr<GstDataChannel> wrap(GstWebRTCDataChannel* channel,
                                                std::shared_ptr<const PeerCertificateCheck> peer);
    ~GstDataChannel() override;
    GstDataChannel(const GstDataChannel&) = delete;
    GstDataChannel& operator=(const GstDataChannel&) = delete;

    std::string label() const override;
    std::string protocol() const override;
    bool ordered() const override;
    std::optional<int> maxRetransmits() const override;
    DataChannelState state() const override;
    std::uint64_t bufferedAmount() const override;

    void send(const std::string& text) override;
    void sendBinary(const Bytes& bytes) override;
    Future<void> close() override;

    void setOnMessage(MessageHandler handler) override;
    void setOnStateChange(StateHandler handler) override;

    // Main thread: reports the channel's present state to the state handler
    // unless that state was reported already (a remote channel may be open
    // before its owner has set a handler).
    void reportCurrentState();
    // Main thread: the connection has stopped; the channel is closed for good.
    void markClosed();

private:
    GstDataChannel(GstWebRTCDataChannel* channel, std::shared_ptr<const PeerCertificateCheck> peer);
    void connectSignals();
    void deliverState(DataChannelState state);
    void deliverMessage(const DataChannelMessage& message);
    DataChannelState gstState() const;
    void requireVerifiedPeer() const;

    static void onReadyState(GObject* object, GParamSpec* spec, gpointer data);
    static void onMessageString(GstWebRTCDataChannel* channel, gchar* text, gpointer data);
    static void onMessageData(GstWebRTCDataChannel* channel, GBytes* bytes, gpointer data);

    GstWebRTCDataChannel* _channel;
    std::shared_ptr<const PeerCertificateCheck> _peer;
    std::vector<gulong> _signalIds;
    std::atomic<bool> _connectionClosed{false};
    MessageHandler _onMessage;
    StateHandler _onStateChange;
    std::optional<DataChannelState> _reportedState;
    bool _closeStarted = false; // close() was called: nothing more is delivered or sent
};

} // namespace zib::rtc::gst
