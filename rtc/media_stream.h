#pragma once

#include "rtc/rtc_types.h"

namespace zib::rtc {

// A local media track. Disabled video sends black frames and disabled audio
// sends silence; stopping ends the track for good (and stops what feeds it).
class MediaStreamTrack {
public:
    virtual ~MediaStreamTrack() = default;
    virtual std::string id() const = 0;
    virtual std::string kind() const = 0; // "video" or "audio"
    virtual bool enabled() const = 0;
    virtual void setEnabled(bool enabled) = 0;
    virtual Future<void> stop() = 0;
};

class MediaStream {
public:
    virtual ~MediaStream() = default;
    virtual std::string id() const = 0;
    virtual std::vector<std::shared_ptr<MediaStreamTrack>> videoTracks() const = 0;
    virtual std::vector<std::shared_ptr<MediaStreamTrack>> audioTracks() const = 0;
    // Releases the stream; its tracks must have been stopped by the caller.
    virtual Future<void> dispose() = 0;
};

// Desktop sources and display media (the screen as a local stream).
class MediaDevices {
public:
    virtual ~MediaDevices() = default;
    // Sources of the given types ("screen", "window"), in the platform's order.
    virtual Future<std::vector<DesktopSource>> desktopSources(std::vector<std::string> types) = 0;
    // constraints: {"video": {"deviceId": {"exact": id}, "mandatory": {...}}, "audio": bool}
    virtual Future<std::shared_ptr<MediaStream>> getDisplayMedia(nlohmann::json constraints) = 0;
};

} // namespace zib::rtc
