#pragma once

#include "rtc/gst/gst_elements.h"
#include "rtc/gst/gst_media.h"

#include <atomic>
#include <deque>
#include <mutex>

// The receiving end of one remote track (see ReceiveBranch): decodebin picks
// the depayloader and decoder from the RTP caps; the decoded output goes to a
// fakesink, counting video frames and keeping the latest one on the way
// (converted to RGB only when asked for), or keeping the latest second of
// sound as 48 kHz mono. Built on the main thread; the readers are thread-safe.
namespace zib::rtc::gst {

class GstReceiveBranch : public ReceiveBranch {
public:
    explicit GstReceiveBranch(const std::string& kind); // throws RtcError
    // Stops the bin and takes it out of its parent, if it still has one.
    ~GstReceiveBranch() override;

    GstElement* bin() const override { return _bin.get(); }
    std::uint64_t decodedFrames() const override { return _decodedFrames.load(); }
    std::uint64_t receivedBytes() const override { return _receivedBytes.load(); }
    std::pair<int, int> latestPictureSize() const override;
    DecodedPicture latestPicture() const override;
    std::vector<std::int16_t> recentSound() const override;

private:
    static void _onDecodedPad(GstElement* decoder, GstPad* pad, gpointer self);
    static GstPadProbeReturn _onFrame(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    static GstPadProbeReturn _onRtp(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    static GstPadProbeReturn _onSound(GstPad* pad, GstPadProbeInfo* info, gpointer self);

    GstPtr<GstElement> _bin;
    GstElement* _decoder = nullptr;
    GstElement* _head = nullptr; // where decodebin's output goes
    GstElement* _sink = nullptr;
    gulong _frameProbe = 0;
    std::atomic<std::uint64_t> _decodedFrames{0};
    std::atomic<std::uint64_t> _receivedBytes{0};
    mutable std::mutex _latestMutex; // guards the two below (written on the streaming thread)
    GstSample* _latestFrame = nullptr;
    std::deque<std::int16_t> _recentSound;
};

} // namespace zib::rtc::gst
