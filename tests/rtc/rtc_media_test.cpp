/*
 * Runs captured screens and generated test sources through real GStreamer pipelines and checks
 * what comes out: capabilities, device listing, capture constraints, encoder settings, pausing,
 * enabling and stopping. A test typically opens a stream, wires its track into a Loopback and
 * watches the decoded frame count. ChannelWatcher reads the same track beside the loopback and
 * tells blank media from content; its frame count also serves as a clock, so that "nothing
 * arrived" is measured against a source that is known to be running. Pipelines work on their own
 * threads, so results are polled with waitUntil and probe callbacks share atomic counters with the
 * test.
 */
#include "rtc/gst/gst_elements.h"
#include "rtc/gst/gst_media.h"
#include "rtc/gst/gst_source_track.h"
#include "rtc/webrtc.h"
#include "tests/rtc/media_loopback.h"
#include "tests/support/async_test.h"
#include "tests/support/wait_until.h"

#include <algorithm>
#include <atomic>
#include <gst/video/video.h>
#include <gtest/gtest.h>

using namespace zib;
using namespace zib::rtc;
using namespace zib::rtc::gst;
using zibtest::capability;
using zibtest::encoding;
using zibtest::Loopback;

namespace {

nlohmann::json screenConstraints(const std::string& id, bool audio) {
    return {{"video", {{"deviceId", {{"exact", id}}}, {"mandatory", {{"frameRate", 30.0}}}}},
            {"audio", audio}};
}

// Id "0" is the one the device list reports for the blank screen. The stream has an audio track
// even with audio false; the flag decides whether that track starts enabled.
std::shared_ptr<MediaStream> openScreen(bool audio = false) {
    return zibtest::await(defaultMediaDevices().getDisplayMedia(screenConstraints("0", audio)));
}

// Frames already in the encoder or on the wire still arrive after a pause or a
// stop; on a busy machine that takes longer than a few frames. Waits until the
// decoded count stands still for five frames of clock and gives that count.
template <typename Clock>
bool settledDecodes(Loopback& loop, Clock& clock, std::uint64_t& decoded) {
    // Each poll spans five clock frames. If the count goes from 12 to 14 the poll fails and the
    // next one starts at 14; if it is still 14 then, decoded is 14 and the wait ends. The clock
    // must read a source that keeps running, or no poll can succeed.
    return zibtest::waitUntil([&] {
        const auto before = loop.receive->decodedFrames();
        if (!clock.waitFrames(5)) {
            return false;
        }
        decoded = loop.receive->decodedFrames();
        return decoded == before;
    });
}

// A cast to a reference throws std::bad_cast when the track is of another kind, so there is no
// null to check. The reference is valid only as long as the track is.
GstMediaTrack& gstTrack(const std::shared_ptr<MediaStreamTrack>& track) {
    return dynamic_cast<GstMediaTrack&>(*track);
}

// The first element made by factory inside bin (at any depth), or nullptr.
GstPtr<GstElement> findElement(GstElement* bin, const char* factory) {
    GstIterator* it = gst_bin_iterate_all_by_element_factory_name(GST_BIN(bin), factory);
    GValue item = G_VALUE_INIT;
    GstPtr<GstElement> found;
    if (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        // The iterator's value owns the reference it carries and gives it up in g_value_unset, so
        // the element is duplicated out with a reference of its own first.
        found.reset(GST_ELEMENT(g_value_dup_object(&item)));
        g_value_unset(&item);
    }
    gst_iterator_free(it);
    return found;
}

struct InputFormat {
    int width = 0;
    int height = 0;
    int rateN = 0;
    // With a denominator of 1 the rate before negotiation reads as 0/1, which no expected rate in
    // these tests equals.
    int rateD = 1;
};

// The negotiated picture on element's sink pad (all zero before negotiation).
InputFormat inputFormat(GstElement* element) {
    GstPtr<GstPad> pad(gst_element_get_static_pad(element, "sink"));
    // The current caps are null until a format has been negotiated, and when present they come
    // with a reference that has to be released. A field the caps lack leaves its default in
    // format.
    GstCaps* caps = gst_pad_get_current_caps(pad.get());
    InputFormat format;
    if (caps) {
        GstStructure* s = gst_caps_get_structure(caps, 0);
        gst_structure_get_int(s, "width", &format.width);
        gst_structure_get_int(s, "height", &format.height);
        gst_structure_get_fraction(s, "framerate", &format.rateN, &format.rateD);
        gst_caps_unref(caps);
    }
    return format;
}

// Reads a track's frames or channel like a send branch does and classifies
// each raw buffer as blank (black picture, silent sound) or not: the test's
// view of the media, and its clock (the test sources produce buffers at
// their rate even when nothing changes).
class ChannelWatcher {
public:
    // Video is read through a reader opened on the track's hub, sound through an interaudiosrc
    // tuned to the track's channel name. Either one ends in a fakesink whose pad probe does the
    // counting.
    explicit ChannelWatcher(const GstMediaTrack& track)
        : _pipeline(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr))))
        , _video(track.kind() == "video")
        , _hub(track.videoFrames()) {
        GstElement* source = nullptr;
        if (_video) {
            source = _reader = _hub->openReader();
        } else {
            source = makeElement("interaudiosrc");
            g_object_set(source, "channel", track.interChannel().c_str(), nullptr);
        }
        GstElement* sink = makeElement("fakesink");
        // With sync off the sink takes buffers as they arrive instead of holding them until their
        // timestamps are due.
        g_object_set(sink, "sync", FALSE, nullptr);
        addAndLink(GST_BIN(_pipeline.get()), {source, sink});
        GstPtr<GstPad> pad(gst_element_get_static_pad(sink, "sink"));
        // The probe is in place before the pipeline starts, so the first buffer is counted too. A
        // source that delivers a single picture depends on this.
        gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, &ChannelWatcher::_onFrame, this, nullptr);
        gst_element_set_state(_pipeline.get(), GST_STATE_PLAYING);
    }
    ~ChannelWatcher() {
        // Stopping the pipeline comes first: it ends the streaming thread that calls the probe
        // with this, and the reader is no longer running when the hub closes it.
        gst_element_set_state(_pipeline.get(), GST_STATE_NULL);
        if (_hub) {
            _hub->closeReader(_reader);
        }
    }

    std::uint64_t frames() const { return _frames; }
    std::uint64_t contentFrames() const { return _contentFrames; }
    std::uint64_t blankRun() const { return _blankRun; } // blank buffers since the last content

    // Runs until count more frames have passed.
    [[nodiscard]] bool waitFrames(std::uint64_t count) {
        // Counts from the moment of the call, so frames that passed earlier do not shorten the
        // wait.
        const auto start = frames();
        return zibtest::waitUntil([&] { return frames() >= start + count; });
    }

private:
    static bool isSilent(GstBuffer* buffer) {
        GstMapInfo map;
        // A buffer that cannot be mapped counts as content, so a read failure cannot pass for
        // silence. A mapped buffer of size zero counts as silent, since all_of holds for an empty
        // range.
        if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            return false;
        }
        const bool silent = std::all_of(map.data, map.data + map.size, [](guint8 byte) { return byte == 0; });
        gst_buffer_unmap(buffer, &map);
        return silent;
    }

    static bool isBlack(GstPad* pad, GstBuffer* buffer) {
        GstCaps* caps = gst_pad_get_current_caps(pad);
        GstVideoInfo info;
        // The format is taken from the pad's current caps because a raw buffer does not describe
        // its own layout. The caps can be released straight after, as info holds what the mapping
        // needs.
        const bool known = caps && gst_video_info_from_caps(&info, caps);
        if (caps) {
            gst_caps_unref(caps);
        }
        GstVideoFrame frame;
        // Anything other than I420, or a frame that cannot be mapped, is reported as not black and
        // so counts as content. Such a frame breaks a blank run instead of extending it.
        if (!known || GST_VIDEO_INFO_FORMAT(&info) != GST_VIDEO_FORMAT_I420 ||
            !gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) {
            return false;
        }
        bool black = true;
        for (guint plane = 0; plane < 3 && black; ++plane) {
            // In limited-range YUV, black is luma 16 with both chroma planes at the neutral 128.
            // An all-zero picture is therefore not black by this test.
            const guint8 expected = plane == 0 ? 16 : 128;
            const auto* data = static_cast<const guint8*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, plane));
            // Rows are stride bytes apart, which can be more than the visible width. The loop
            // stops at width so that padding bytes do not decide the result, and the chroma planes
            // bring their own smaller dimensions.
            const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, plane);
            const int width = GST_VIDEO_FRAME_COMP_WIDTH(&frame, plane);
            const int height = GST_VIDEO_FRAME_COMP_HEIGHT(&frame, plane);
            for (int y = 0; y < height && black; ++y) {
                for (int x = 0; x < width; ++x) {
                    if (data[y * stride + x] != expected) {
                        black = false;
                        break;
                    }
                }
            }
        }
        gst_video_frame_unmap(&frame);
        return black;
    }

    // Called on the pipeline's streaming thread while the test reads the counters from its own,
    // which is why they are atomic.
    static GstPadProbeReturn _onFrame(GstPad* pad, GstPadProbeInfo* info, gpointer self) {
        auto* watcher = static_cast<ChannelWatcher*>(self);
        GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        if (watcher->_video ? isBlack(pad, buffer) : isSilent(buffer)) {
            ++watcher->_blankRun;
        } else {
            // One content buffer resets the run, so blankRun() >= 15 means fifteen blank buffers
            // in a row and not fifteen in total.
            watcher->_blankRun = 0;
            ++watcher->_contentFrames;
        }
        // The total goes up last. Once waitFrames has seen a buffer, the content and blank
        // counters already include it.
        ++watcher->_frames;
        return GST_PAD_PROBE_OK;
    }

    GstPtr<GstElement> _pipeline;
    const bool _video;
    // Shared ownership keeps the hub alive until the destructor has closed the reader, even if the
    // track is gone by then.
    std::shared_ptr<VideoFrameHub> _hub; // video only
    GstElement* _reader = nullptr;       // video only
    std::atomic<std::uint64_t> _frames{0};
    std::atomic<std::uint64_t> _contentFrames{0};
    std::atomic<std::uint64_t> _blankRun{0};
};

std::vector<std::string> mimeTypes(const std::vector<RtpCodecCapability>& codecs) {
    std::vector<std::string> types;
    for (const auto& codec : codecs) {
        types.push_back(codec.mimeType);
    }
    return types;
}

TEST(RtcMediaCapabilities, ListTheVideoCodecsAndOpus) {
    // The comparison covers the order as well as the names, so reordering the capabilities fails
    // here.
    EXPECT_EQ(mimeTypes(sendCapabilities("video")),
              (std::vector<std::string>{"video/VP8", "video/VP9", "video/H264"}));
    const auto h264 = capability("video/H264");
    EXPECT_EQ(h264.clockRate, 90000);
    EXPECT_NE(h264.sdpFmtpLine.find("packetization-mode=1"), std::string::npos);
    EXPECT_NE(h264.sdpFmtpLine.find("profile-level-id=42e01f"), std::string::npos);

    const auto audio = sendCapabilities("audio");
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(audio[0].mimeType, "audio/opus");
    EXPECT_EQ(audio[0].clockRate, 48000);
    EXPECT_EQ(audio[0].channels, 2);
}

TEST(RtcMediaDevices, ListOneBlankScreenAndNoWindows) {
    const auto screens = zibtest::await(defaultMediaDevices().desktopSources({"screen"}));
    ASSERT_EQ(screens.size(), 1u);
    // This is the id that getDisplayMedia takes as the exact deviceId.
    EXPECT_EQ(screens[0].id, "0");
    EXPECT_EQ(screens[0].name, "Screen");
    EXPECT_EQ(screens[0].type, "screen");
    EXPECT_TRUE(zibtest::await(defaultMediaDevices().desktopSources({"window"})).empty());
}

TEST(RtcMediaDevices, DisplayMediaHasOneVideoAndOneAudioTrack) {
    for (const bool audio : {false, true}) {
        SCOPED_TRACE(audio ? "audio asked" : "no audio asked");
        auto stream = openScreen(audio);
        ASSERT_EQ(stream->videoTracks().size(), 1u);
        ASSERT_EQ(stream->audioTracks().size(), 1u);
        const auto video = stream->videoTracks()[0];
        const auto sound = stream->audioTracks()[0];
        EXPECT_EQ(video->kind(), "video");
        EXPECT_EQ(sound->kind(), "audio");
        EXPECT_TRUE(video->enabled());
        // The audio track is there in both runs; whether sound was asked for shows only in its
        // enabled state.
        EXPECT_EQ(sound->enabled(), audio);
        // The two kinds publish differently: video has a frame hub and no sound does, while sound
        // has a named channel. ChannelWatcher relies on this split.
        EXPECT_TRUE(gstTrack(video).videoFrames());
        EXPECT_FALSE(gstTrack(sound).videoFrames());
        EXPECT_FALSE(gstTrack(sound).interChannel().empty());
        zibtest::await(sound->stop());
        zibtest::await(video->stop());
        zibtest::await(stream->dispose());
    }
}

TEST(RtcMediaDevices, DisplayMediaFailsWithoutAListedSource) {
    // An id that is not listed, a video request that names no device, and constraints that are not
    // an object. Each has to surface as an RtcError when the result is awaited.
    const nlohmann::json requests[] = {
        screenConstraints("7", false),
        {{"video", true}, {"audio", false}},
        nlohmann::json::array(),
    };
    for (const auto& request : requests) {
        SCOPED_TRACE(request.dump());
        EXPECT_THROW(zibtest::await(defaultMediaDevices().getDisplayMedia(request)), RtcError);
    }
}

TEST(RtcMediaDevices, DisplayMediaTakesTheRequestedFrameRate) {
    const struct {
        nlohmann::json rate; // null: no "mandatory" object
        int expected;
    } cases[] = {{10.0, 10}, {500, 60}, {nullptr, 30}, {0, 30}, {"fast", 30}};
    // A request of 500 is capped at 60. A missing rate, zero and a string all fall back to 30
    // instead of failing the capture.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate.dump());
        auto constraints = screenConstraints("0", false);
        if (c.rate.is_null()) {
            constraints["video"].erase("mandatory");
        } else {
            constraints["video"]["mandatory"]["frameRate"] = c.rate;
        }
        auto stream = zibtest::await(defaultMediaDevices().getDisplayMedia(constraints));
        Loopback loop(gstTrack(stream->videoTracks()[0]), "video/VP8");
        // The rate is read at the encoder's input, which shows what the branch really delivers and
        // not just what the capture was asked for.
        auto encoder = findElement(loop.send->bin(), "vp8enc");
        ASSERT_TRUE(loop.decodesMore(3));
        EXPECT_TRUE(zibtest::waitUntil([&] {
            const auto format = inputFormat(encoder.get());
            return format.rateN == c.expected && format.rateD == 1;
        }));
    }
}

TEST(RtcMediaDevices, EachStreamHasItsOwnChannels) {
    auto first = openScreen();
    auto second = openScreen();
    EXPECT_NE(first->id(), second->id());
    // Separate hubs and channel names keep the streams apart: with a shared one, a reader of one
    // stream would receive the other's media.
    EXPECT_NE(gstTrack(first->videoTracks()[0]).videoFrames(),
              gstTrack(second->videoTracks()[0]).videoFrames());
    EXPECT_NE(gstTrack(first->audioTracks()[0]).interChannel(),
              gstTrack(second->audioTracks()[0]).interChannel());
}

// Records whether the first buffer an encoder inside bin puts out from now on
// is a key frame.
class KeyFrameProbe {
public:
    // Nothing lasts until the first buffer after the probe was attached; Key or Delta is then
    // final.
    enum Seen { Nothing, Key, Delta };

    // The encoder must exist inside bin, as the lookup result is used unchecked. The pad comes
    // with its own reference, so the temporary element pointer may go at the end of the
    // initializer.
    KeyFrameProbe(const char* encoder, GstElement* bin)
        : _pad(gst_element_get_static_pad(findElement(bin, encoder).get(), "src")) {
        _probe = gst_pad_add_probe(
            _pad.get(), GST_PAD_PROBE_TYPE_BUFFER,
            [](GstPad*, GstPadProbeInfo* info, gpointer self) {
                const bool delta =
                    GST_BUFFER_FLAG_IS_SET(GST_PAD_PROBE_INFO_BUFFER(info), GST_BUFFER_FLAG_DELTA_UNIT);
                auto& seen = static_cast<KeyFrameProbe*>(self)->_seen;
                Seen nothing = Nothing;
                // The exchange succeeds only while the value is still Nothing, so later buffers
                // cannot overwrite the verdict on the first. A buffer without the delta-unit flag
                // can be decoded on its own, which makes it a key frame.
                seen.compare_exchange_strong(nothing, delta ? Delta : Key);
                return GST_PAD_PROBE_OK;
            },
            this, nullptr);
    }
    // The callback holds a pointer to this object, so the probe must not stay on the pad after it.
    ~KeyFrameProbe() { gst_pad_remove_probe(_pad.get(), _probe); }

    Seen firstFrame() const { return _seen; }

private:
    GstPtr<GstPad> _pad;
    gulong _probe = 0;
    std::atomic<Seen> _seen{Nothing};
};

struct CodecCase {
    const char* mimeType;
    const char* encoder;
    const char* bitrateProperty;
    guint bitrateFor8Mbps; // the property's value for 8,000,000 bit/s
};

class RtcMediaVideoCodec : public ::testing::TestWithParam<CodecCase> {};

// Frames reach the decoder; an inactive encoding stops them and reactivating
// brings them back at once (the first frame after the pause is decodable).
TEST_P(RtcMediaVideoCodec, DecodesPausesAndResumes) {
    auto stream = openScreen();
    Loopback loop(gstTrack(stream->videoTracks()[0]), GetParam().mimeType);
    ASSERT_TRUE(loop.decodesMore());

    // The watcher reads the track itself and not the send branch, so it keeps ticking while the
    // encoding is inactive.
    ChannelWatcher clock(gstTrack(stream->videoTracks()[0]));
    loop.send->apply(encoding(false));
    std::uint64_t paused = 0;
    ASSERT_TRUE(settledDecodes(loop, clock, paused));
    // Fifteen more source frames pass before the count is compared. Without them, an unchanged
    // count could just mean that no time had gone by.
    ASSERT_TRUE(clock.waitFrames(15));
    EXPECT_EQ(loop.receive->decodedFrames(), paused);

    // Attached after the pause has settled and before the encoding resumes. Earlier, a late frame
    // from before the pause could be taken for the first; later, the real first frame could slip
    // past.
    KeyFrameProbe firstAfterPause(GetParam().encoder, loop.send->bin());
    loop.send->apply(encoding(true));
    ASSERT_TRUE(loop.decodesMore());
    EXPECT_EQ(firstAfterPause.firstFrame(), KeyFrameProbe::Key);
}

TEST_P(RtcMediaVideoCodec, MaxBitrateSetsTheEncoderTarget) {
    auto stream = openScreen();
    Loopback loop(gstTrack(stream->videoTracks()[0]), GetParam().mimeType);
    loop.send->apply(encoding(true, 8'000'000));
    auto encoder = findElement(loop.send->bin(), GetParam().encoder);
    ASSERT_TRUE(encoder);
    guint value = 0;
    // The property is read straight after apply() without polling, so the new target has to be set
    // by the time apply() returns.
    g_object_get(encoder.get(), GetParam().bitrateProperty, &value, nullptr);
    EXPECT_EQ(value, GetParam().bitrateFor8Mbps);
    ASSERT_TRUE(loop.decodesMore());
}

// x264enc counts in kbit/s and the VP encoders in bit/s, so the same 8,000,000 bit/s is 8,000 for
// H.264. The name function cuts the six characters of "video/", because a slash is not allowed in
// a test name.
INSTANTIATE_TEST_SUITE_P(Codecs, RtcMediaVideoCodec,
                         ::testing::Values(CodecCase{"video/VP8", "vp8enc", "target-bitrate", 8'000'000},
                                           CodecCase{"video/VP9", "vp9enc", "target-bitrate", 8'000'000},
                                           CodecCase{"video/H264", "x264enc", "bitrate", 8'000}),
                         [](const auto& info) { return std::string(info.param.mimeType).substr(6); });

TEST(RtcMediaSendBranch, ScaleDownDividesThePictureWhilePlaying) {
    auto stream = openScreen();
    Loopback loop(gstTrack(stream->videoTracks()[0]), "video/VP8");
    auto encoder = findElement(loop.send->bin(), "vp8enc");
    ASSERT_TRUE(encoder);
    // The cases run in turn on one playing branch, so each is also a change from the one before.
    // At 3.0 the height is 720 / 3 = 240; at 5000 both sides stop at 2 instead of reaching 0; the
    // last case has to climb from there back to full size.
    const struct {
        double scale;
        std::pair<int, int> size;
    } cases[] = {
        {1.0, {1280, 720}}, {2.0, {640, 360}},  {3.0, {426, 240}}, // 426.7 rounded to an even width
        {5000.0, {2, 2}},   {0.5, {1280, 720}},                    // below 1 is treated as 1
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scale);
        loop.send->apply(encoding(true, std::nullopt, c.scale));
        // The new size shows on the encoder's pad only once a frame in that size has been
        // negotiated, so it is polled. The decode check after it shows that the stream survived
        // the change.
        EXPECT_TRUE(zibtest::waitUntil([&] {
            const auto format = inputFormat(encoder.get());
            return std::pair(format.width, format.height) == c.size;
        }));
        ASSERT_TRUE(loop.decodesMore(3));
    }
}

// A branch made for a paused connection sends nothing until resumed.
TEST(RtcMediaSendBranch, StartsInactiveAndResumes) {
    auto stream = openScreen();
    ChannelWatcher clock(gstTrack(stream->videoTracks()[0]));
    Loopback loop(gstTrack(stream->videoTracks()[0]), "video/VP8", 96, false);
    // The clock proves that the source was producing all along; a count of zero would mean little
    // otherwise.
    ASSERT_TRUE(clock.waitFrames(15));
    EXPECT_EQ(loop.receive->decodedFrames(), 0u);
    loop.send->apply(encoding(true));
    ASSERT_TRUE(loop.decodesMore());
}

TEST(RtcMediaSendBranch, OpusBranchSendsRtp) {
    auto stream = openScreen(true);
    Loopback loop(gstTrack(stream->audioTracks()[0]), "audio/opus", 111);
    // The probe sits on the send branch's output, so it counts RTP packets before they reach the
    // receive branch.
    GstPtr<GstPad> pad(gst_element_get_static_pad(loop.send->bin(), "src"));
    std::atomic<int> packets{0};
    gst_pad_add_probe(
        pad.get(), GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo*, gpointer count) {
            ++*static_cast<std::atomic<int>*>(count);
            return GST_PAD_PROBE_OK;
        },
        &packets, nullptr);
    // Waiting for packets first also makes sure the pad has caps, because they are set before the
    // first buffer flows.
    ASSERT_TRUE(zibtest::waitUntil([&] { return packets >= 10; }));
    GstCaps* caps = gst_pad_get_current_caps(pad.get());
    ASSERT_TRUE(caps);
    GstStructure* s = gst_caps_get_structure(caps, 0);
    int payload = 0;
    gst_structure_get_int(s, "payload", &payload);
    EXPECT_EQ(payload, 111);
    EXPECT_STREQ(gst_structure_get_string(s, "encoding-name"), "OPUS");
    gst_caps_unref(caps);
    // packets is declared after loop and so is destroyed before it. Stopping the pipeline here
    // keeps the streaming thread from incrementing a counter that no longer exists.
    gst_element_set_state(loop.pipeline.get(), GST_STATE_NULL);
}

TEST(RtcMediaSendBranch, RejectsWhatItCannotSend) {
    auto stream = openScreen();
    const auto& video = gstTrack(stream->videoTracks()[0]);
    // A codec that is not among the send capabilities, an audio codec for a video track, and a
    // payload type of 128, which does not fit RTP's seven-bit field (0 to 127).
    EXPECT_THROW(createSendBranch(video, {"video/AV1", 90000, std::nullopt, ""}, 96), RtcError);
    EXPECT_THROW(createSendBranch(video, capability("audio/opus"), 111), RtcError);
    EXPECT_THROW(createSendBranch(video, capability("video/VP8"), 128), RtcError);
}

// A screen track watched on its channel and sent through a VP8 loopback,
// showing its picture once set up.
class RtcMediaTrack : public ::testing::Test {
protected:
    void SetUp() override {
        // Waiting for content here means that a later blank run comes from what the test did and
        // not from a source still starting up.
        ASSERT_TRUE(zibtest::waitUntil([&] { return picture.contentFrames() > 0; }));
    }

    // The members initialize each other in this order: the track comes from the stream, and the
    // watcher and the loopback read the track. Destruction runs in reverse, so both readers stop
    // before the stream is released.
    std::shared_ptr<MediaStream> stream = openScreen();
    std::shared_ptr<MediaStreamTrack> track = stream->videoTracks()[0];
    ChannelWatcher picture{gstTrack(track)};
    Loopback loop{gstTrack(track), "video/VP8"};
};

// A disabled track sends black frames to every connection instead of
// stalling them; enabling it brings the picture back.
TEST_F(RtcMediaTrack, DisabledVideoKeepsSendingBlackFrames) {
    track->setEnabled(false);
    EXPECT_FALSE(track->enabled());
    // Frames with the picture may still be on their way after the switch. Asking for an unbroken
    // run of 15 lets them pass before the result counts.
    ASSERT_TRUE(zibtest::waitUntil([&] { return picture.blankRun() >= 15; }));
    // Decoding has to go on while the track is disabled; this tells black frames from a stalled
    // connection.
    ASSERT_TRUE(loop.decodesMore());

    track->setEnabled(true);
    // The count is taken after enabling, so at least one further picture has to arrive to pass.
    const auto pictures = picture.contentFrames();
    ASSERT_TRUE(zibtest::waitUntil([&] { return picture.contentFrames() > pictures; }));
    ASSERT_TRUE(loop.decodesMore());
}

// Stopping ends the source: no frame reaches the track's readers or the
// connections any more (another screen's frames keep the time).
TEST_F(RtcMediaTrack, StopEndsTheSource) {
    auto other = openScreen();
    // The stopped track can no longer keep time for its own test, so the clock runs on a second
    // screen.
    ChannelWatcher clock(gstTrack(other->videoTracks()[0]));
    ASSERT_TRUE(loop.decodesMore()); // the connection carries frames before the stop
    zibtest::await(track->stop());
    std::uint64_t decoded = 0;
    ASSERT_TRUE(settledDecodes(loop, clock, decoded));
    // Taken once the loopback has settled, so frames that were under way during the stop are
    // already in both baselines.
    const auto watched = picture.frames();
    ASSERT_TRUE(clock.waitFrames(15));
    EXPECT_EQ(picture.frames(), watched);
    EXPECT_EQ(loop.receive->decodedFrames(), decoded);
    zibtest::await(track->stop()); // idempotent
}

// A reader opened on a source that stands still starts with its latest
// picture, and gets it again when a key frame is wanted.
TEST(RtcMediaFrames, NewReadersAndKeyFramesGetTheLatestPicture) {
    GstElement* still = makeElement("videotestsrc");
    // The source makes a single buffer. A picture that reaches a reader opened later can therefore
    // only be a repeat of that one.
    g_object_set(still, "is-live", TRUE, "num-buffers", 1, nullptr);
    auto track = GstSourceTrack::start("video", {still, {}}, true, 30.0);
    ChannelWatcher first(*track);
    ASSERT_TRUE(zibtest::waitUntil([&] { return first.contentFrames() == 1; }));
    // Opened after the only buffer has gone by, so its one content frame has to come from the
    // stored picture.
    ChannelWatcher later(*track);
    ASSERT_TRUE(zibtest::waitUntil([&] { return later.contentFrames() == 1; }));

    Loopback loop(*track, "video/VP8");
    ASSERT_TRUE(loop.decodesMore(1));
    // Attached after the first decoded frame, so it sees what the request below brings about and
    // not the key frame that opens the stream.
    KeyFrameProbe next("vp8enc", loop.send->bin());
    loop.send->requestKeyFrame();
    ASSERT_TRUE(loop.decodesMore(1));
    EXPECT_EQ(next.firstFrame(), KeyFrameProbe::Key);
    // The first watcher still has its one picture: neither the new readers nor the key frame
    // request sent it a repeat.
    EXPECT_EQ(first.contentFrames(), 1u);
}

// The sound side of enabling: a disabled track publishes silence, whatever
// its source plays.
TEST(RtcMediaAudioTrack, DisabledAudioIsSilent) {
    GstElement* tone = makeElement("audiotestsrc");
    g_object_set(tone, "is-live", TRUE, nullptr);
    // The last argument starts the track disabled, so the tone is held back from the first buffer
    // on.
    auto track = GstSourceTrack::start("audio", {tone, {}}, false);
    ChannelWatcher sound(*track);
    // Buffers do arrive while the track is disabled; zero content frames after ten of them means
    // silence and not a stopped source.
    ASSERT_TRUE(sound.waitFrames(10));
    EXPECT_EQ(sound.contentFrames(), 0u);

    track->setEnabled(true);
    ASSERT_TRUE(zibtest::waitUntil([&] { return sound.contentFrames() > 0; }));
    track->setEnabled(false);
    // Switching off a track that is already playing has to silence it too, again judged by an
    // unbroken run so that sound still in transit does not matter.
    ASSERT_TRUE(zibtest::waitUntil([&] { return sound.blankRun() >= 10; }));
}

} // namespace
