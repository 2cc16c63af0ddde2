/*
 * Runs ScreenCaptureService against the real media devices of the WebRTC layer and checks that a
 * capture starts with both tracks and is released in order. The devices are wrapped: opening a
 * display stream goes through to the real one, and the stream that comes back is replaced by a
 * wrapper whose tracks are wrapped as well. The wrappers forward their calls and write stops and
 * disposals into one event list owned by the devices object, which must therefore outlive the
 * streams it handed out.
 */
#include "app/desktop/screen_capture_service.h"
#include "rtc/webrtc.h"
#include "tests/support/async_test.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace zib;
using zibtest::await;

namespace {

// The WebRTC layer's own media devices, with every stream and track wrapped so
// the test sees which real tracks were stopped and whether their stop worked.
class RecordingMediaDevices : public rtc::MediaDevices {
public:
    class Track : public rtc::MediaStreamTrack {
    public:
        Track(std::shared_ptr<rtc::MediaStreamTrack> inner, std::vector<std::string>& events)
            : _inner(std::move(inner))
            , _events(events) {}
        std::string id() const override { return _inner->id(); }
        std::string kind() const override { return _inner->kind(); }
        bool enabled() const override { return _inner->enabled(); }
        void setEnabled(bool enabled) override { _inner->setEnabled(enabled); }
        // The event is noted before the real stop is called, so the list shows the order in which
        // stops were issued, not the order in which they finished.
        Future<void> stop() override {
            _events.push_back("stop " + kind());
            return _inner->stop();
        }

    private:
        std::shared_ptr<rtc::MediaStreamTrack> _inner;
        std::vector<std::string>& _events;
    };

    class Stream : public rtc::MediaStream {
    public:
        // wrap() reads _events, and the track lists come from _inner, so those two members must
        // stay declared before _video and _audio: members are initialized in declaration order.
        Stream(std::shared_ptr<rtc::MediaStream> inner, std::vector<std::string>& events)
            : _inner(std::move(inner))
            , _events(events)
            , _video(wrap(_inner->videoTracks()))
            , _audio(wrap(_inner->audioTracks())) {}
        std::string id() const override { return _inner->id(); }
        // Tracks are wrapped once, in the constructor, so repeated calls return the same objects
        // and pointer comparisons hold.
        std::vector<std::shared_ptr<rtc::MediaStreamTrack>> videoTracks() const override { return _video; }
        std::vector<std::shared_ptr<rtc::MediaStreamTrack>> audioTracks() const override { return _audio; }
        Future<void> dispose() override {
            _events.push_back("dispose");
            return _inner->dispose();
        }

    private:
        std::vector<std::shared_ptr<rtc::MediaStreamTrack>>
        wrap(const std::vector<std::shared_ptr<rtc::MediaStreamTrack>>& tracks) {
            std::vector<std::shared_ptr<rtc::MediaStreamTrack>> wrapped;
            for (const auto& track : tracks) {
                wrapped.push_back(std::make_shared<Track>(track, _events));
            }
            return wrapped;
        }

        std::shared_ptr<rtc::MediaStream> _inner;
        std::vector<std::string>& _events;
        std::vector<std::shared_ptr<rtc::MediaStreamTrack>> _video;
        std::vector<std::shared_ptr<rtc::MediaStreamTrack>> _audio;
    };

    Future<std::vector<rtc::DesktopSource>> desktopSources(std::vector<std::string> types) override {
        return rtc::defaultMediaDevices().desktopSources(std::move(types));
    }

    Future<std::shared_ptr<rtc::MediaStream>> getDisplayMedia(nlohmann::json constraints) override {
        return spawn(wrapped(rtc::defaultMediaDevices().getDisplayMedia(std::move(constraints))));
    }

    std::vector<std::string> events;

private:
    // The future is taken by value because the coroutine may suspend: a reference parameter could
    // dangle by the time it resumes. If opening fails, co_await rethrows and no wrapper is made.
    QCoro::Task<std::shared_ptr<rtc::MediaStream>>
    wrapped(Future<std::shared_ptr<rtc::MediaStream>> opening) {
        auto stream = co_await opening;
        co_return std::make_shared<Stream>(std::move(stream), events);
    }
};

// The real display media of this machine (a blank screen without a display)
// behind the service.
TEST(ScreenCaptureMedia, StartsARealCaptureWithVideoAndAudioAndStopsIt) {
    RecordingMediaDevices devices;
    Observable<bool> audioSetting{false};
    ScreenCaptureCollaborators collaborators;
    collaborators.mediaDevices = &devices;
    collaborators.audioSetting = &audioSetting;
    // Declared last, so it is destroyed before the devices and the setting it holds pointers to.
    ScreenCaptureService service(collaborators);

    const auto capture = await(service.ensureStarted());
    ASSERT_TRUE(capture);
    EXPECT_EQ(capture->stream->videoTracks().size(), 1u);
    EXPECT_EQ(capture->videoTrack->kind(), "video");
    EXPECT_TRUE(capture->videoTrack->enabled());
    ASSERT_TRUE(capture->audioTrack); // present even though audio was not asked for
    EXPECT_EQ(capture->audioTrack->kind(), "audio");
    EXPECT_FALSE(capture->audioTrack->enabled());

    // The running track follows the setting directly, with no restart and no await in between.
    audioSetting.set(true);
    EXPECT_TRUE(capture->audioTrack->enabled());

    await(service.stop());
    // Both tracks stop before the stream is disposed. The audio stop shows up although audio was
    // switched on only after the start.
    EXPECT_EQ(devices.events, (std::vector<std::string>{"stop audio", "stop video", "dispose"}));
    await(service.shutdown());
}

} // namespace
