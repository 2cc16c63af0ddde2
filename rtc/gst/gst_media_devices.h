#pragma once

#include "rtc/gst/capture_backend.h"
#include "rtc/media_stream.h"

// Display media on GStreamer: lists the backend's desktop sources and turns a
// display-media request into a stream with one video track (the chosen
// source) and one audio track (the system sound; always present, enabled as
// the backend says, which follows the request's wish unless a switch overrides it). Reached through
// defaultMediaDevices(); used on the main thread.
namespace zib::rtc::gst {

class GstMediaDevices : public MediaDevices {
public:
    explicit GstMediaDevices(std::unique_ptr<CaptureBackend> backend);
    // Serves later requests from backend; streams already open keep theirs.
    void setBackend(std::unique_ptr<CaptureBackend> backend);

    Future<std::vector<DesktopSource>> desktopSources(std::vector<std::string> types) override;
    Future<std::shared_ptr<MediaStream>> getDisplayMedia(nlohmann::json constraints) override;

private:
    std::shared_ptr<MediaStream> _openDisplayMedia(const nlohmann::json& constraints);

    std::unique_ptr<CaptureBackend> _backend;
};

} // namespace zib::rtc::gst
