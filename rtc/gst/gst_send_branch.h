#pragma once

#include "rtc/gst/gst_elements.h"
#include "rtc/gst/gst_media.h"
#include "rtc/gst/send_codec.h"

#include <atomic>
#include <mutex>

// One connection's encoder branch for one local track (see SendBranch). Video:
// the track's channel, converted and scaled to the source size divided by the
// encoding's scale-down factor at the track's frame rate, a gate, the
// encoder, the payloader and the negotiated format parameters stamped on the
// RTP caps; audio the same without scaling. The gate sits before the
// encoder, so an inactive encoding costs no encoding work. The channel
// reader repeats the last picture at the track's rate; a repeat reaches the
// encoder only every 200 ms (or when a key frame is due), so a still screen
// costs little encoding work. Built and
// configured on the main thread; the scaling follows the source size from a
// streaming-thread pad probe.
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
    static GstPadProbeReturn _onChannelFrame(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    void _updateSizeLocked(); // with _sizeMutex held
    void _setTargetCaps();    // with _sizeMutex held, or before playing

    const SendCodec& _codec;
    GstPtr<GstElement> _bin;
    GstElement* _gate = nullptr;
    GstElement* _encoder = nullptr;
    GstElement* _scaler = nullptr;     // video only
    GstElement* _sizeFilter = nullptr; // video only
    gulong _capsProbe = 0;
    GstPtr<GstPad> _channelPad; // video only: the channel reader's output
    gulong _repeatProbe = 0;
    // The channel reader's repeats (streaming thread only): the memory of the
    // last picture let through (held, so that its address stays its own) and when.
    GstMemory* _lastPicture = nullptr;
    gint64 _lastPassedUs = 0;
    std::atomic<bool> _keyFrameWanted{false};
    gint _frameRateN = 0; // 0: the channel's own rate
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
