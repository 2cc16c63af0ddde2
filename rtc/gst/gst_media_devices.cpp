/*
 * Answers desktop-source and display-media requests through the capture backend. A request is
 * worked out synchronously: the chosen source is looked up by id, the frame rate and the audio
 * wish are read from the constraints, the backend opens the capture, and each half of it becomes a
 * track of one new stream. The public methods turn whatever is thrown on the way into a failed
 * future, so callers see errors in one place.
 */
#include "rtc/gst/gst_media_devices.h"

#include "rtc/gst/gst_local_media_stream.h"
#include "rtc/gst/gst_runtime.h"
#include "rtc/gst/gst_source_track.h"

#include <algorithm>

namespace zib::rtc::gst {

namespace {

constexpr double kDefaultFrameRate = 30.0;
constexpr double kMinFrameRate = 1.0;
constexpr double kMaxFrameRate = 60.0;

// The value at path inside nested objects, or null when any step is missing.
const nlohmann::json* find(const nlohmann::json& root, std::initializer_list<const char*> path) {
    // The result points into root, so it is valid only while root lives and stays unchanged.
    const nlohmann::json* node = &root;
    for (const char* key : path) {
        if (!node->is_object()) {
            return nullptr;
        }
        auto it = node->find(key);
        if (it == node->end()) {
            return nullptr;
        }
        node = &*it;
    }
    return node;
}

double requestedFrameRate(const nlohmann::json& constraints) {
    const nlohmann::json* rate = find(constraints, {"video", "mandatory", "frameRate"});
    // Written as a negated comparison so that NaN is turned down along with zero and negative
    // rates. Those, and a rate given as text, yield 30; a usable number is clamped, so 0.5 becomes
    // 1 and 144 becomes 60.
    if (!rate || !rate->is_number() || !(rate->get<double>() > 0)) {
        return kDefaultFrameRate;
    }
    return std::clamp(rate->get<double>(), kMinFrameRate, kMaxFrameRate);
}

} // namespace

GstMediaDevices::GstMediaDevices(std::unique_ptr<CaptureBackend> backend)
    : _backend(std::move(backend)) {}

void GstMediaDevices::setBackend(std::unique_ptr<CaptureBackend> backend) {
    _backend = std::move(backend);
}

Future<std::vector<DesktopSource>> GstMediaDevices::desktopSources(std::vector<std::string> types) {
    try {
        return Future<std::vector<DesktopSource>>::completed(_backend->desktopSources(types));
    } catch (...) {
        return Future<std::vector<DesktopSource>>::failed(std::current_exception());
    }
}

Future<std::shared_ptr<MediaStream>> GstMediaDevices::getDisplayMedia(nlohmann::json constraints) {
    try {
        return Future<std::shared_ptr<MediaStream>>::completed(_openDisplayMedia(constraints));
    } catch (...) {
        return Future<std::shared_ptr<MediaStream>>::failed(std::current_exception());
    }
}

std::shared_ptr<MediaStream> GstMediaDevices::_openDisplayMedia(const nlohmann::json& constraints) {
    ensureInitialized();
    const nlohmann::json* requested = find(constraints, {"video", "deviceId", "exact"});
    if (!requested || !requested->is_string()) {
        throw RtcError("Display media needs video.deviceId.exact naming a desktop source");
    }
    // Both kinds are listed afresh for each request, because the id alone does not say whether it
    // names a screen or a window.
    const auto sources = _backend->desktopSources({"screen", "window"});
    const auto source = std::find_if(sources.begin(), sources.end(), [&](const DesktopSource& s) {
        return s.id == requested->get<std::string>();
    });
    if (source == sources.end()) {
        throw RtcError("Unknown desktop source: " + requested->get<std::string>());
    }
    const nlohmann::json* audio = find(constraints, {"audio"});
    // Only a literal true asks for sound; an object of audio constraints counts as no.
    const bool audioWanted = audio && audio->is_boolean() && audio->get<bool>();

    const double frameRate = requestedFrameRate(constraints);
    DisplayCapture capture = _backend->openDisplayCapture(*source, frameRate, audioWanted);
    auto video = GstSourceTrack::start("video", std::move(capture.video), true, frameRate);
    auto sound = GstSourceTrack::start("audio", std::move(capture.audio), capture.audioEnabled);
    return std::make_shared<GstLocalMediaStream>(std::vector<std::shared_ptr<MediaStreamTrack>>{video},
                                                 std::vector<std::shared_ptr<MediaStreamTrack>>{sound});
}

} // namespace zib::rtc::gst
