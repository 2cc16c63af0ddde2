#pragma once

#include "rtc/gst/gst_elements.h"
#include "rtc/gst/gst_media.h"
#include "rtc/gst/send_codec.h"

#include <mutex>

// One connection's encoder branch for one local track (see SendBranch). Video:
// a reader of the track's frames, converted and scaled to the source size
// divided by the encoding's scale-down factor, a gate, the encoder, the
// payloader and the negotiated format parameters stamped on the RTP caps;
// audio the same from the track's channel, without scaling. The gate sits
// before the encoder, so an inactive encoding costs no encoding work. Built
// and configured on the main thread; the scaling follows the source size from
// a streaming-thread pad probe.
namespace zib::rtc::gst {

class GstSendBranch : public SendBranch {
public:
    // fmtpLine: the negotiated format parameters, announced in the RTP caps.
    // Throws RtcError when the codec does not suit the track or an element is missing.
    GstSendBranch(const GstMediaTrack& track, const SendCodec& codec, const std::string& fmtpLine,
                  int payloadType);
    // Stops the bin and takes it out of its parent, if it still has one.
    ~GstSendBranch() override;

    GstElement* bin() const override { return _bin.get(); }
    void apply(const RtpEncodingParameters& encoding) override;
    void requestKeyFrame() override;

private:
    void _buildVideo(const GstMediaTrack& track, std::vector<GstElement*> tail);
    void _buildAudio(const std::string& channel, std::vector<GstElement*> tail);
    static GstPadProbeReturn _onSourceCaps(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    void _updateSizeLocked(); // with _sizeMutex held
    void _setTargetCaps();    // with _sizeMutex held, or before playing

    const SendCodec& _codec;
    GstPtr<GstElement> _bin;
    GstElement* _gate = nullptr;
    GstElement* _encoder = nullptr;
    GstElement* _scaler = nullptr;     // video only
    GstElement* _sizeFilter = nullptr; // video only
    gulong _capsProbe = 0;
    std::shared_ptr<VideoFrameHub> _frames; // video only
    GstElement* _reader = nullptr;          // video only: _frames' reader inside _bin
    gint _frameRateN = 0;                   // 0: the source's own rate
    gint _frameRateD = 1;
    bool _active = true;

    // Guards the sizes: the source size arrives on the streaming thread, the
    // factor on the main thread.
    std::mutex _sizeMutex;
    int _sourceWidth = 0;
    int _sourceHeight = 0;
    double _scaleDownBy = 1.0;
    int _targetWidth = 0;
    int _targetHeight = 0;
};

} // namespace zib::rtc::gst
