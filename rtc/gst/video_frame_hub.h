#pragma once

#include <gst/gst.h>
#include <mutex>
#include <vector>

// Hands a video track's raw frames to the pipelines that encode them, the
// moment the track's source pipeline produces each one. A reader is a live
// application source in a connection's pipeline; every frame reaches it as
// its own buffer header over the shared memory, stamped with the reader
// pipeline's clock as it leaves the source. A reader holds at most one frame
// and drops the older one, so an encoder that falls behind takes the newest
// picture next instead of working through a queue. Thread-safe: frames come
// from the source's streaming thread, readers open and close on any thread.
namespace zib::rtc::gst {

class VideoFrameHub {
public:
    // frameRate: what the track's source produces, announced in the readers'
    // caps (0: the frames' own caps say).
    explicit VideoFrameHub(double frameRate);
    ~VideoFrameHub();
    VideoFrameHub(const VideoFrameHub&) = delete;
    VideoFrameHub& operator=(const VideoFrameHub&) = delete;

    // A new reader (a floating element for the caller's pipeline), given the
    // latest frame at once so that it starts with a picture.
    GstElement* openReader();
    // No frame reaches reader any more; the hub lets go of it.
    void closeReader(GstElement* reader);
    // Gives reader the latest frame again, as when a picture is wanted now
    // (a key frame) while the source has nothing new.
    void repeatLatest(GstElement* reader);

    // The source pipeline's next frame: goes to every reader.
    void publish(GstSample* sample);

private:
    struct Reader {
        GstElement* source; // held
        GstCaps* caps;      // what it was last told; held, null before the first frame
    };
    void _push(Reader& reader); // with _mutex held and a latest frame

    gint _frameRateN = 0;
    gint _frameRateD = 1;
    std::mutex _mutex;
    std::vector<Reader> _readers;
    GstBuffer* _latest = nullptr;   // held
    GstCaps* _latestCaps = nullptr; // held, with the frame rate stamped
};

} // namespace zib::rtc::gst
