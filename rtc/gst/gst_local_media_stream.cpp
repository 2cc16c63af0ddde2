/*
 * Keeps a local stream's tracks under a random id made at construction; disposing it drops the
 * stream's own references to them and returns an already finished future.
 */
#include "rtc/gst/gst_local_media_stream.h"

#include "rtc/gst/gst_elements.h"

namespace zib::rtc::gst {

GstLocalMediaStream::GstLocalMediaStream(std::vector<std::shared_ptr<MediaStreamTrack>> videoTracks,
                                         std::vector<std::shared_ptr<MediaStreamTrack>> audioTracks)
    : _id(randomId())
    , _videoTracks(std::move(videoTracks))
    , _audioTracks(std::move(audioTracks)) {}

Future<void> GstLocalMediaStream::dispose() {
    _videoTracks.clear();
    _audioTracks.clear();
    return Future<void>::completed();
}

} // namespace zib::rtc::gst
