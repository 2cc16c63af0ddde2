#pragma once

#include "rtc/gst/gst_data_channel.h"
#include "rtc/gst/gst_rtp_transceiver.h"
#include "rtc/gst/peer_certificate_check.h"
#include "rtc/gst/peer_silence_watch.h"
#include "rtc/gst/transport_end_watch.h"
#include "rtc/peer_connection.h"

#include <QTimer>
#include <gst/gst.h>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

// A peer connection on one GstPipeline holding one webrtcbin, playing from
// creation until close. Offerer (the host) or answerer (the command-line
// phone). Its methods are called on the main thread; webrtcbin's reports come
// on GStreamer threads and are posted to the main thread holding only a weak
// reference to the connection, and each handler is looked up when its event
// is delivered: a handler detached before then is never called. Created by
// GstPeerConnectionFactory.
namespace zib::rtc::gst {

class GstPeerConnection : public PeerConnection, public std::enable_shared_from_this<GstPeerConnection> {
public:
    // Throws RtcError when webrtcbin cannot be created.
    static std::shared_ptr<GstPeerConnection> create(const nlohmann::json& configuration);
    ~GstPeerConnection() override;
    GstPeerConnection(const GstPeerConnection&) = delete;
    GstPeerConnection& operator=(const GstPeerConnection&) = delete;

    PeerConnectionState connectionState() const override;

    std::shared_ptr<DataChannel> createDataChannel(const std::string& label, DataChannelInit init) override;
    std::shared_ptr<RtpSender> addTrack(std::shared_ptr<MediaStreamTrack> track,
                                        std::shared_ptr<MediaStream> stream) override;
    std::vector<std::shared_ptr<RtpTransceiver>> transceivers() const override;

    Future<SessionDescription> createOffer(nlohmann::json constraints) override;
    Future<SessionDescription> createAnswer() override;
    Future<void> setLocalDescription(SessionDescription description) override;
    Future<void> setRemoteDescription(SessionDescription description) override;
    Future<void> addIceCandidate(IceCandidate candidate) override;
    Future<void> close() override;

    VideoReceiveStats videoReceiveStats() const override;
    DecodedPicture latestVideoPicture() const override;
    std::optional<std::string> failureReason() const override;

    void setOnIceCandidate(std::function<void(const IceCandidate&)> handler) override;
    void setOnIceConnectionState(std::function<void(IceConnectionState)> handler) override;
    void setOnIceGatheringState(std::function<void(IceGatheringState)> handler) override;
    void setOnConnectionState(std::function<void(PeerConnectionState)> handler) override;
    void setOnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> handler) override;
    void setOnTrack(std::function<void(const std::string& kind)> handler) override;

private:
    // What the streaming threads touch besides posting: shared with the
    // signal handlers so that it outlives any of them still running.
    struct Streaming {
        GstElement* pipeline = nullptr; // not owned; stopped before it goes
        mutable std::mutex mutex;
        std::vector<std::weak_ptr<GstDataChannel>> channels;
        std::vector<std::pair<std::string, std::unique_ptr<ReceiveBranch>>> receiveBranches;
        std::shared_ptr<TransportEndWatch> transportEnd;
    };
    struct SignalContext;

    GstPeerConnection();
    void build(const nlohmann::json& configuration);
    void connectSignal(const char* signal, GCallback callback);
    void stop();
    // Nothing is reported from here on; the pipeline keeps running.
    void detachSignals();
    void failSecurityCheck(const std::string& reason);
    // The peer ended the transport (closed or broke it): reported as state,
    // every channel closed.
    void endByPeer(PeerConnectionState state, const std::string& why);
    void markChannelsClosed();
    // Fails a connection whose media peer has been silent too long.
    void checkSilence();
    Future<SessionDescription> createDescription(const char* signal, GstStructure* options);
    Future<void> setDescription(const char* signal, SessionDescription description);
    void prepareReceivers(const GstSDPMessage& offer);
    void startSenders(const GstSDPMessage& answer);
    void requestKeyFrames();
    template <typename Handler, typename... Args>
    void deliver(const Handler& handler, Args&&... args) const;

    static void onIceCandidate(GstElement* webrtc, guint mline, gchar* candidate, gpointer data);
    static void onStateNotify(GObject* webrtc, GParamSpec* spec, gpointer data);
    static void onDataChannel(GstElement* webrtc, GstWebRTCDataChannel* channel, gpointer data);
    static void onPadAdded(GstElement* webrtc, GstPad* pad, gpointer data);
    static GstBusSyncReply onBusMessage(GstBus* bus, GstMessage* message, gpointer data);

    GstElement* _pipeline = nullptr;
    GstElement* _webrtc = nullptr; // owned by _pipeline
    std::vector<gulong> _signalIds;
    std::shared_ptr<Streaming> _streaming = std::make_shared<Streaming>();
    bool _closed = false;
    std::shared_ptr<PeerCertificateCheck> _certificateCheck = std::make_shared<PeerCertificateCheck>();
    std::optional<std::string> _failureReason;
    std::optional<PeerConnectionState> _endedByPeer;
    std::unique_ptr<PeerSilenceWatch> _silence;
    QTimer _silenceCheck;
    std::vector<std::shared_ptr<GstRtpTransceiver>> _transceivers;
    std::vector<std::string> _preparedMids; // remote offer lines given a receiving transceiver

    std::function<void(const IceCandidate&)> _onIceCandidate;
    std::function<void(IceConnectionState)> _onIceConnectionState;
    std::function<void(IceGatheringState)> _onIceGatheringState;
    std::function<void(PeerConnectionState)> _onConnectionState;
    std::function<void(std::shared_ptr<DataChannel>)> _onDataChannel;
    std::function<void(const std::string&)> _onTrack;
};

} // namespace zib::rtc::gst
