/*
 * Captures one display area by polling: start opens a private X connection on the queue, and from
 * then on a one-shot timer runs a tick that reads the pending events, grabs the image if it was
 * damaged, hands the sample to the delegate and arms the next timer. Start and stop post their
 * work to the same queue as the ticks, so the state they share needs no lock. Whatever ends the
 * stream goes through _close, which copes with a half-opened stream and with repeated calls.
 */
#include "native/linux/x11_capture_stream.h"

#include "app/core/log_service.h"

#include <QString>
#include <atomic>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/randr.h>

namespace zib::native {

namespace {

constexpr int kBytesPerPixel = 4;
constexpr std::uint8_t kRandrScreenChangeNotify = XCB_RANDR_SCREEN_CHANGE_NOTIFY;
constexpr std::uint8_t kRandrNotify = XCB_RANDR_NOTIFY;

// For conditions that may pass. An unusable area, pixel format or converter is reported as
// Permanent instead.
CaptureError transient(const std::string& message) {
    return {CaptureError::Kind::Transient, message};
}

// The depth-24 root window's images must come as 32 bits per pixel (BGRx).
bool hasBgrxImages(const xcb_setup_t* setup, std::uint8_t depth) {
    for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem > 0;
         xcb_format_next(&formats)) {
        // The first format listed for the depth decides. Depth 24 may also come packed in 24 bits
        // per pixel, which the 4-byte pixel arithmetic here would misread.
        if (formats.data->depth == depth) {
            return formats.data->bits_per_pixel == 32;
        }
    }
    return false;
}

// Compares the geometry alone, so a display that merely changes its id or name does not end the
// stream.
bool sameArea(const CaptureDisplay& a, const CaptureDisplay& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

} // namespace

X11CaptureStream::X11CaptureStream(std::string displayName, CaptureQueue& queue, CaptureDisplay display,
                                   StreamConfiguration configuration,
                                   std::weak_ptr<CaptureStreamDelegate> delegate)
    : _displayName(std::move(displayName))
    , _queue(queue)
    , _display(std::move(display))
    , _configuration(configuration)
    , _delegate(std::move(delegate)) {}

// Forgetting the timer id first makes _close skip cancelTimer, so the queue is not called from a
// foreign thread.
X11CaptureStream::~X11CaptureStream() {
    // Possibly off the queue: a pending tick finds the stream gone and does nothing.
    _tickTimer.reset();
    _close();
}

void X11CaptureStream::start(std::function<void(std::optional<CaptureError>)> done) {
    // The block owns the stream until it has run, so the caller may drop its pointer at once. The
    // stream must itself be held by a shared_ptr.
    _queue.async([self = shared_from_this(), done = std::move(done)] {
        auto error = self->_open();
        // _open returns at the first failure without undoing its earlier steps; _close releases
        // whatever was acquired by then.
        if (error) {
            self->_close();
        } else {
            self->_running = true;
            // The origin of the tick grid. _scheduleTick adds an interval before it waits, so the
            // first sample comes one interval after the start.
            self->_nextTickNs = self->_queue.nowNs();
            self->_scheduleTick();
        }
        done(error);
    });
}

void X11CaptureStream::stop(std::function<void()> done) {
    _queue.async([self = shared_from_this(), done = std::move(done)] {
        // Also right for a stream that never opened or has already failed: _close finds nothing
        // left to release, and done still runs. The delegate gets no streamDidStop for a requested
        // stop.
        self->_close();
        done();
    });
}

std::optional<CaptureError> X11CaptureStream::_open() {
    if (auto error = connectToDisplay(_displayName, _x)) {
        return error;
    }
    xcb_connection_t* c = _x.connection;
    if (_configuration.video) {
        if (auto error = _openVideo()) {
            return error;
        }
    }
    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
    // RandR is optional: without it the stream runs, but does not notice a changed layout.
    _hasRandr = randr && randr->present;
    if (_hasRandr) {
        _randrEvent = randr->first_event;
        free(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 3), nullptr));
        xcb_randr_select_input(c, _x.screen->root,
                               XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE);
    }
    // Selecting events has no reply to wait for, so the request could otherwise sit in xcb's
    // output buffer.
    xcb_flush(c);
    if (_configuration.captureAudio) {
        _openAudio();
    }
    return std::nullopt;
}

std::optional<CaptureError> X11CaptureStream::_openVideo() {
    xcb_connection_t* c = _x.connection;
    // The configured size must equal the display's, as nothing here scales. The upper limit also
    // keeps the sizes within the 16-bit fields of the image request and the segment within 16384 ×
    // 16384 × 4 bytes, which is 1 GiB.
    if (_display.width <= 0 || _display.height <= 0 || _display.width > kMaxDimension ||
        _display.height > kMaxDimension || _configuration.width != _display.width ||
        _configuration.height != _display.height) {
        return CaptureError{CaptureError::Kind::Permanent, "display area " + std::to_string(_display.width) +
                                                               "x" + std::to_string(_display.height) +
                                                               " cannot be captured"};
    }
    if (!hasBgrxImages(xcb_get_setup(c), _x.screen->root_depth)) {
        return CaptureError{CaptureError::Kind::Permanent, "the X display's pixel format is not 32-bit BGRx"};
    }
    // These replies belong to the connection's cache and must not be freed.
    const xcb_query_extension_reply_t* shm = xcb_get_extension_data(c, &xcb_shm_id);
    const xcb_query_extension_reply_t* damage = xcb_get_extension_data(c, &xcb_damage_id);
    if (!shm || !shm->present) {
        return transient("the X display has no MIT-SHM extension");
    }
    if (!damage || !damage->present) {
        return transient("the X display has no DAMAGE extension");
    }
    // Rows are packed without padding: 1920 × 1080 takes 8,294,400 bytes, at 7680 bytes a row, the
    // stride _grab passes to the converter.
    const std::size_t size = static_cast<std::size_t>(_display.width) * _display.height * kBytesPerPixel;
    _shmId = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (_shmId < 0) {
        return transient("cannot create a shared memory segment of " + std::to_string(size) + " bytes");
    }
    // Read-only on this side; the X server writes the pixels through its own attachment, which is
    // requested as writable below.
    void* pixels = shmat(_shmId, nullptr, SHM_RDONLY);
    if (pixels == reinterpret_cast<void*>(-1)) {
        return transient("cannot attach the shared memory segment");
    }
    _pixels = static_cast<std::uint8_t*>(pixels);
    _segment = xcb_generate_id(c);
    // The check waits for the server's answer, so its attachment is in place before the segment is
    // marked for removal. A server that cannot reach this machine's shared memory fails here.
    xcb_generic_error_t* error = xcb_request_check(c, xcb_shm_attach_checked(c, _segment, _shmId, false));
    // Marked for removal now: it goes away with its last attachment, even if we crash.
    shmctl(_shmId, IPC_RMID, nullptr);
    if (error) {
        const int code = error->error_code;
        free(error);
        _segment = XCB_NONE;
        return transient("MIT-SHM attach failed (X error " + std::to_string(code) + ")");
    }
    _damageEvent = damage->first_event;
    free(xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
    _damage = xcb_generate_id(c);
    // At this level the server reports once when the damage region becomes non-empty and then
    // stays silent until the region is emptied. The subtract in _grab is therefore what lets the
    // next change be reported.
    error = xcb_request_check(
        c, xcb_damage_create_checked(c, _damage, _x.screen->root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY));
    if (error) {
        const int code = error->error_code;
        free(error);
        _damage = XCB_NONE;
        return transient("DAMAGE create failed (X error " + std::to_string(code) + ")");
    }
    try {
        _converter = std::make_unique<I420Converter>(_display.width, _display.height);
    } catch (const std::exception& e) {
        return CaptureError{CaptureError::Kind::Permanent, e.what()};
    }
    // A new damage object says nothing about what is already on the screen; without this a still
    // screen would give only idle samples.
    _damaged = true;
    return std::nullopt;
}

void X11CaptureStream::_openAudio() {
    std::string why;
    // The stream owns the capture and the capture owns this callback, so a strong pointer here
    // would keep both alive for good.
    _audio = PulseMonitorCapture::start(
        [weak = weak_from_this()](const AudioSampleBuffer& buffer) {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            if (auto delegate = self->_delegate.lock()) {
                delegate->streamDidOutputAudio(self.get(), buffer);
            }
        },
        why);
    // Shared by all streams of the process: each restart would otherwise log the same line again.
    // It is atomic because streams may run on different queues.
    static std::atomic<bool> logged{false};
    if (!_audio && !logged.exchange(true)) {
        hlog(QStringLiteral("[SystemAudioDevice] No system audio (%1): the audio track stays silent")
                 .arg(QString::fromStdString(why)));
    }
}

// Puts the members back to their unopened values, so a second call does nothing. The segment,
// already marked for removal, disappears once the disconnect has ended the server's attachment and
// shmdt ours.
void X11CaptureStream::_close() {
    _running = false;
    if (_tickTimer) {
        _queue.cancelTimer(*_tickTimer);
        _tickTimer.reset();
    }
    _audio.reset();
    _converter.reset();
    if (_x.connection) {
        // Freed with the connection on the server side; nothing to wait for.
        xcb_disconnect(_x.connection);
        _x = {};
    }
    _segment = XCB_NONE;
    _damage = XCB_NONE;
    if (_pixels) {
        shmdt(_pixels);
        _pixels = nullptr;
    }
    _shmId = -1;
}

void X11CaptureStream::_scheduleTick() {
    // Ticks keep to the frame interval's grid, skipping what a slow grab missed.
    const std::int64_t now = _queue.nowNs();
    // With a 33 ms interval and the last tick due at 100, the next is due at 133: at 120 the timer
    // waits 13 ms. If it is already 250, the due time becomes 250, the timer fires at once and the
    // grid continues from there, with no burst of late ticks.
    _nextTickNs += _configuration.frameIntervalNs;
    if (_nextTickNs < now) {
        _nextTickNs = now;
    }
    _tickTimer = _queue.startTimer(_nextTickNs - now, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            // The timer has fired, so its id is dropped before the tick can reach _close, which
            // would try to cancel it.
            self->_tickTimer.reset();
            self->_tick();
        }
    });
}

void X11CaptureStream::_tick() {
    if (!_running) {
        return;
    }
    // Events come before the grab, because they decide whether there is damage to fetch and
    // whether the area is still valid.
    if (auto error = _drainEvents()) {
        _fail(*error);
        return;
    }
    if (_configuration.video) {
        VideoSample sample;
        if (auto error = _grab(sample)) {
            _fail(*error);
            return;
        }
        if (auto delegate = _delegate.lock()) {
            delegate->streamDidOutputVideo(this, sample);
        }
    }
    // Asked again after the delegate call: a stream closed in the meantime must not arm another
    // timer.
    if (_running) {
        _scheduleTick();
    }
}

std::optional<CaptureError> X11CaptureStream::_drainEvents() {
    xcb_connection_t* c = _x.connection;
    bool layoutChanged = false;
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
        // The top bit marks an event sent by another client and is not part of the type. Errors
        // arrive here as type 0, match neither branch and are just freed.
        const std::uint8_t type = event->response_type & 0x7F;
        if (_damage != XCB_NONE && type == _damageEvent + XCB_DAMAGE_NOTIFY) {
            auto* notify = reinterpret_cast<xcb_damage_notify_event_t*>(event);
            const auto& area = notify->area;
            // Once set, the flag stays until a grab. Edges that merely touch do not overlap: for a
            // display at x = 1920, damage from 1900 with width 20 ends at 1920 and does not count.
            _damaged =
                _damaged || (area.x < _display.x + _display.width && area.x + area.width > _display.x &&
                             area.y < _display.y + _display.height && area.y + area.height > _display.y);
        } else if (_hasRandr &&
                   (type == _randrEvent + kRandrScreenChangeNotify || type == _randrEvent + kRandrNotify)) {
            layoutChanged = true;
        }
        free(event);
    }
    // xcb_poll_for_event returns null both for an empty queue and for a broken connection, so the
    // two are told apart here.
    if (xcb_connection_has_error(c)) {
        return transient("X connection lost");
    }
    // One layout change can send several notifications; the flag reduces them to a single query.
    // Events that leave the first display's area as it was do not stop the stream.
    if (layoutChanged) {
        const auto displays = queryDisplays(_x);
        if (displays.empty() || !sameArea(displays.front(), _display)) {
            return transient("the display's size or position changed");
        }
    }
    return std::nullopt;
}

std::optional<CaptureError> X11CaptureStream::_grab(VideoSample& sample) {
    // Nothing is requested from the server for a still screen; the idle sample carries no frame.
    if (!_damaged) {
        sample.status = FrameStatus::Idle;
        return std::nullopt;
    }
    xcb_connection_t* c = _x.connection;
    // Taken before the grab: what changes while the image is read is seen next time.
    xcb_damage_subtract(c, _damage, XCB_NONE, XCB_NONE);
    _damaged = false;
    xcb_generic_error_t* error = nullptr;
    // Waiting for the reply is what makes the pixels readable: the server has filled the segment
    // by the time it answers.
    auto* reply = xcb_shm_get_image_reply(
        c,
        xcb_shm_get_image(c, _x.screen->root, static_cast<std::int16_t>(_display.x),
                          static_cast<std::int16_t>(_display.y), static_cast<std::uint16_t>(_display.width),
                          static_cast<std::uint16_t>(_display.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                          _segment, 0),
        &error);
    if (!reply) {
        // A lost connection can end the wait without an error object; the code is then 0.
        const int code = error ? error->error_code : 0;
        free(error);
        return xcb_connection_has_error(c)
                   ? transient("X connection lost")
                   : transient("MIT-SHM GetImage failed (X error " + std::to_string(code) + ")");
    }
    free(reply);
    sample.status = FrameStatus::Complete;
    sample.presentationNs = _queue.nowNs();
    // Converted before returning, since the next grab overwrites the same segment.
    sample.frame = _converter->convert(_pixels, _display.width * kBytesPerPixel);
    return std::nullopt;
}

// Closes before telling the delegate, which thus hears of a stream that has already let go of its
// connection and timer. Failures during start are reported through done instead.
void X11CaptureStream::_fail(const CaptureError& error) {
    _close();
    if (auto delegate = _delegate.lock()) {
        delegate->streamDidStop(this, error);
    }
}

} // namespace zib::native
