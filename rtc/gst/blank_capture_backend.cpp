/*
 * Serves one fixed screen whose picture and sound come from GStreamer's test sources. Opening it
 * turns the requested rate into caps text, puts each test source in a bin with a capsfilter, and
 * returns both bins with the flag that says whether sound starts enabled. No state is kept between
 * calls.
 */
#include "rtc/gst/blank_capture_backend.h"

#include "rtc/gst/gst_elements.h"

#include <algorithm>

namespace zib::rtc::gst {

namespace {

const DesktopSource kBlankScreen{"0", "Screen", "screen"};

constexpr int kAudioRate = 48000;
constexpr int kAudioChannels = 2;

// A live source followed by a capsfilter, as one bin with a "src" pad.
GstElement* liveSourceBin(GstElement* source, const std::string& caps) {
    GstElement* bin = gst_bin_new(nullptr);
    GstElement* filter = makeCapsFilter(caps);
    addAndLink(GST_BIN(bin), {source, filter});
    ghostPad(GST_BIN(bin), filter, "src", "src");
    return bin;
}

} // namespace

std::vector<DesktopSource> BlankCaptureBackend::desktopSources(const std::vector<std::string>& types) {
    if (std::find(types.begin(), types.end(), kBlankScreen.type) == types.end()) {
        return {};
    }
    return {kBlankScreen};
}

DisplayCapture BlankCaptureBackend::openDisplayCapture(const DesktopSource&, double frameRate,
                                                       bool audioWanted) {
    gint numerator = 0;
    gint denominator = 1;
    // Caps take a fraction, not a double: 12.5 becomes 25/2, so the text below ends in
    // framerate=25/2.
    gst_util_double_to_fraction(frameRate, &numerator, &denominator);
    GstElement* source = makeElement("videotestsrc");
    gst_util_set_object_arg(G_OBJECT(source), "pattern", "ball");
    // A live source produces at clock pace instead of as fast as downstream accepts.
    g_object_set(source, "is-live", TRUE, nullptr);
    GstElement* video = liveSourceBin(
        source, "video/x-raw,width=" + std::to_string(kWidth) + ",height=" + std::to_string(kHeight) +
                    ",framerate=" + std::to_string(numerator) + "/" + std::to_string(denominator));
    // The sound bin is built even when audioWanted is false; that flag only travels on as
    // audioEnabled.
    GstElement* silence = makeElement("audiotestsrc");
    gst_util_set_object_arg(G_OBJECT(silence), "wave", "silence");
    g_object_set(silence, "is-live", TRUE, nullptr);
    GstElement* audio = liveSourceBin(silence, "audio/x-raw,rate=" + std::to_string(kAudioRate) +
                                                   ",channels=" + std::to_string(kAudioChannels));
    // The empty stop functions are allowed: nothing outside these elements feeds them.
    return {{video, {}}, {audio, {}}, audioWanted};
}

} // namespace zib::rtc::gst
