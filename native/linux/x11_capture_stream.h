#pragma once

#include "native/linux/capture_stream.h"
#include "native/linux/i420_converter.h"
#include "native/linux/pulse_monitor_capture.h"
#include "native/linux/x11_displays.h"

#include <xcb/damage.h>
#include <xcb/shm.h>

// One capture stream of an X display area, on its capturer's queue: its own
// X connection, a shared-memory image of the area, the Damage extension to
// tell a changed screen from a still one, and RandR notifications to notice
// that the area changed size. At each frame interval it delivers a complete
// frame (the area was damaged since the last grab; converted to I420 straight
// out of shared memory, so the segment is free at once) or an idle status.
// A lost connection, a failed request or a changed area stops the stream with
// a transient error. With sound wanted it also records the system sound.
namespace zib::native {

class X11CaptureStream : public CaptureStream, public std::enable_shared_from_this<X11CaptureStream> {
public:
    // The largest area captured: beyond it the shared memory would be absurd.
    static constexpr int kMaxDimension = 16384;

    X11CaptureStream(std::string displayName, CaptureQueue& queue, CaptureDisplay display,
                     StreamConfiguration configuration, std::weak_ptr<CaptureStreamDelegate> delegate);
    ~X11CaptureStream() override;

    void start(std::function<void(std::optional<CaptureError>)> done) override;
    void stop(std::function<void()> done) override;

private:
    std::optional<CaptureError> _open();
    std::optional<CaptureError> _openVideo();
    void _openAudio();
    void _close();
    void _scheduleTick();
    void _tick();
    std::optional<CaptureError> _drainEvents();
    std::optional<CaptureError> _grab(VideoSample& sample);
    void _fail(const CaptureError& error);

    std::string _displayName;
    CaptureQueue& _queue;
    CaptureDisplay _display;
    StreamConfiguration _configuration;
    std::weak_ptr<CaptureStreamDelegate> _delegate;

    X11Connection _x;
    bool _running = false;
    std::optional<CaptureQueue::TimerId> _tickTimer;
    std::int64_t _nextTickNs = 0;
    std::uint8_t _damageEvent = 0;
    std::uint8_t _randrEvent = 0;
    bool _hasRandr = false;
    xcb_damage_damage_t _damage = XCB_NONE;
    bool _damaged = true; // the first grab is always a complete frame
    xcb_shm_seg_t _segment = XCB_NONE;
    int _shmId = -1;
    std::uint8_t* _pixels = nullptr;
    std::unique_ptr<I420Converter> _converter;
    std::unique_ptr<PulseMonitorCapture> _audio;
};

} // namespace zib::native
