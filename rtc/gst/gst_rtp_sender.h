#pragma once

#include "rtc/gst/gst_media.h"
#include "rtc/peer_connection.h"

#include <gst/gst.h>
#include <memory>

// The sending side of one local track on a GstPeerConnection: the webrtcbin
// sink pad it feeds, its encoding parameters and, once the answer has chosen
// a codec, its own encoder branch. Created by GstPeerConnection::addTrack;
// used on the main thread.
namespace zib::rtc::gst {

class GstRtpSender : public RtpSender {
public:
    GstRtpSender(std::shared_ptr<MediaStreamTrack> track, GstMediaTrack& mediaTrack, GstPad* sinkPad);
    ~GstRtpSender() override;
    GstRtpSender(const GstRtpSender&) = delete;
    GstRtpSender& operator=(const GstRtpSender&) = delete;

    std::shared_ptr<MediaStreamTrack> track() const override { return _track; }
    RtpParameters parameters() const override { return _parameters; }
    Future<void> setParameters(RtpParameters parameters) override;

    bool isSending() const { return _branch != nullptr; }
    // The next picture sent is a key frame (see SendBranch::requestKeyFrame).
    void requestKeyFrame();
    // Builds the encoder branch for the negotiated codec, adds it to pipeline,
    // feeds the sink pad with it and applies the parameters. Throws RtcError.
    // The payloader sends as ssrc, the stream the offer announced.
    void startSending(GstElement* pipeline, const RtpCodecCapability& codec, int payloadType, guint ssrc);

private:
    std::shared_ptr<MediaStreamTrack> _track;
    GstMediaTrack& _mediaTrack; // the same object as _track
    GstPad* _sinkPad;
    RtpParameters _parameters;
    std::unique_ptr<SendBranch> _branch;
};

} // namespace zib::rtc::gst
