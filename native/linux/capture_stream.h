#pragma once

#include "native/linux/capture_frame.h"
#include "native/linux/capture_queue.h"

#include <functional>
#include <memory>
#include <optional>
#include <cstdint>
#include <string>
#include <vector>

// What a screen capturer needs from the capture system of the platform: the
// displays it may capture and streams of one display. A stream delivers video
// samples on the capturer's queue and audio buffers on the audio source's own
// thread, and reports when it stops by itself. The X11 implementation is
// X11CaptureSystem; tests substitute a recording fake.
namespace zib::native {

// Why a capture failed, and whether trying again may help.
struct CaptureError {
    enum class Kind {
        Transient,   // the display server went away or refused a request; a retry may succeed
        AudioFailed, // the sound capture could not start; worth a retry only while sound is captured
        UserStopped, // the user turned sharing off; only an explicit resume restarts
        Permanent,   // retrying cannot help
    };
    Kind kind = Kind::Permanent;
    std::string message;
};

// A display as the capture system lists it: its area on the root window, in pixels.
struct CaptureDisplay {
    std::string name;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    // The system's identifier of the display (X11: the RandR output that
    // shows it; 0 for the whole root window without RandR).
    std::uint32_t id = 0;
};

struct StreamConfiguration {
    int frameIntervalNs = 0; // the shortest time between two frames
    int width = 0;           // of the delivered picture
    int height = 0;
    bool video = false;        // deliver video samples
    bool captureAudio = false; // capture the system sound (48 kHz mono float)
};

class CaptureStream;

// Receives a stream's output. Held weakly by the stream.
class CaptureStreamDelegate {
public:
    virtual ~CaptureStreamDelegate() = default;
    // On the capturer's queue.
    virtual void streamDidOutputVideo(CaptureStream* stream, const VideoSample& sample) = 0;
    // On the audio source's thread.
    virtual void streamDidOutputAudio(CaptureStream* stream, const AudioSampleBuffer& buffer) = 0;
    // The stream stopped by itself; on the capturer's queue.
    virtual void streamDidStop(CaptureStream* stream, const CaptureError& error) = 0;
};

class CaptureStream {
public:
    virtual ~CaptureStream() = default;
    // done runs on the capturer's queue, with the error when the start failed.
    virtual void start(std::function<void(std::optional<CaptureError>)> done) = 0;
    // done runs on the capturer's queue once the stream delivers nothing more.
    virtual void stop(std::function<void()> done) = 0;
};

// Called on the capturer's queue, which the system uses for its answers
// and its streams' work.
class CaptureSystem {
public:
    virtual ~CaptureSystem() = default;
    // The displays, first display first, or the error; done runs on queue later.
    virtual void
    shareableDisplays(CaptureQueue& queue,
                      std::function<void(std::vector<CaptureDisplay>, std::optional<CaptureError>)> done) = 0;
    // A new stream of display (not started).
    virtual std::shared_ptr<CaptureStream> createStream(CaptureQueue& queue, const CaptureDisplay& display,
                                                        const StreamConfiguration& configuration,
                                                        std::weak_ptr<CaptureStreamDelegate> delegate) = 0;
    // Tells the display that the user is active, so that a sleeping display wakes.
    virtual void declareUserActivity() = 0;
};

} // namespace zib::native
