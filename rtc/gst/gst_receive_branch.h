#pragma once

#include "rtc/gst/gst_elements.h"
#include "rtc/gst/gst_media.h"

#include <atomic>

// The receiving end of one remote track (see ReceiveBranch): decodebin picks
// the depayloader and decoder from the RTP caps; the decoded output goes to a
// fakesink, counting video frames on the way. Built on the main thread;
// decodedFrames() is read from any thread.
namespace zib::rtc::gst {

class GstReceiveBranch : public ReceiveBranch {
public:
    explicit GstReceiveBranch(const std::string& kind); // throws RtcError
    // Stops the bin and takes it out of its parent, if it still has one.
    ~GstReceiveBranch() override;

    GstElement* bin() const override { return _bin.get(); }
    std::uint64_t decodedFrames() const override { return _decodedFrames.load(); }

private:
    static void _onDecodedPad(GstElement* decoder, GstPad* pad, gpointer self);
    static GstPadProbeReturn _onFrame(GstPad* pad, GstPadProbeInfo* info, gpointer self);

    GstPtr<GstElement> _bin;
    GstElement* _decoder = nullptr;
    GstElement* _sink = nullptr;
    gulong _frameProbe = 0;
    std::atomic<std::uint64_t> _decodedFrames{0};
};

} // namespace zib::rtc::gst
