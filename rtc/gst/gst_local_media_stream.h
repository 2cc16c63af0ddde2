#pragma once

#include "rtc/media_stream.h"

// A local stream: an id and the tracks GstMediaDevices made for it. The stream
// only holds its tracks; disposing it lets them go (each track's pipeline ends
// with its last owner if the caller did not stop it).
namespace zib::rtc::gst {

class GstLocalMediaStream : public MediaStream {
public:
    GstLocalMediaStream(std::vector<std::shared_ptr<MediaStreamTrack>> videoTracks,
                        std::vector<std::shared_ptr<MediaStreamTrack>> audioTracks);

    std::string id() const override { return _id; }
    std::vector<std::shared_ptr<MediaStreamTrack>> videoTracks() const override { return _videoTracks; }
    std::vector<std::shared_ptr<MediaStreamTrack>> audioTracks() const override { return _audioTracks; }
    Future<void> dispose() override;

private:
    std::string _id;
    std::vector<std::shared_ptr<MediaStreamTrack>> _videoTracks;
    std::vector<std::shared_ptr<MediaStreamTrack>> _audioTracks;
};

} // namespace zib::rtc::gst
