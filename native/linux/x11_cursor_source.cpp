/*
 * Reads the cursor picture and reports cursor changes over an X connection of its own, without
 * waiting for replies once constructed. read() queues a callback under its request's sequence
 * number, and receive() matches replies to that queue, then drains the events. receive() runs when
 * the socket becomes readable and also at the end of read(). Results and change notices go out
 * through postToMainThread() rather than by direct call.
 */
#include "native/linux/x11_cursor_source.h"

#include "app/core/log_service.h"
#include "async/main_thread.h"
#include "native/linux/x11_displays.h"
#include "native/linux/xcb_reply.h"

#include <cstring>
#include <xcb/xcbext.h> // xcb_poll_for_reply

namespace zib::native {

namespace {

// The first version with GetCursorImage and cursor change events.
constexpr std::uint32_t kXFixesMajorVersion = 1;
constexpr std::uint32_t kXFixesMinorVersion = 0;
constexpr std::uint8_t kEventTypeMask = 0x7f; // without the "sent by a client" bit

void sourceLog(const QString& message) {
    hlog(QStringLiteral("[CursorMonitor] ") + message);
}

} // namespace

// Each early return leaves _hasExtension false, which makes usable() refuse later work. A
// connection already made is kept until the destructor closes it.
X11CursorSource::X11CursorSource(const std::string& displayName) {
    X11Connection x;
    if (const auto error = connectToDisplay(displayName, x)) {
        sourceLog(QStringLiteral("No cursor to watch: ") + QString::fromStdString(error->message));
        return;
    }
    _connection = x.connection;
    _root = x.screen->root;
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(_connection, &xcb_xfixes_id);
    if (extension == nullptr || !extension->present) {
        sourceLog(QStringLiteral("No cursor to watch: the X server lacks the XFIXES extension"));
        return;
    }
    // The extension answers nothing else until its version has been asked.
    const XcbReply<xcb_xfixes_query_version_reply_t> version(xcb_xfixes_query_version_reply(
        _connection, xcb_xfixes_query_version(_connection, kXFixesMajorVersion, kXFixesMinorVersion),
        nullptr));
    if (version.get == nullptr || version.get->major_version < kXFixesMajorVersion) {
        sourceLog(QStringLiteral("No cursor to watch: the X server's XFIXES extension is too old"));
        return;
    }
    _hasExtension = true;
    // The server assigns extension event codes at run time: with a first event of 87, the cursor
    // notice, number 1 in the extension, arrives as 88.
    _cursorNotifyEvent = static_cast<std::uint8_t>(extension->first_event + XCB_XFIXES_CURSOR_NOTIFY);
    _notifier =
        std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(_connection), QSocketNotifier::Read);
    QObject::connect(_notifier.get(), &QSocketNotifier::activated, [this] { receive(); });
}

X11CursorSource::~X11CursorSource() {
    // Disconnecting closes the descriptor the notifier watches, so the notifier has to go first.
    _notifier.reset();
    if (_connection != nullptr) {
        xcb_disconnect(_connection);
    }
}

bool X11CursorSource::usable() const {
    // The order matters: _hasExtension is false whenever there is no connection, so the error
    // check is not reached with a null pointer.
    return _hasExtension && xcb_connection_has_error(_connection) == 0;
}

void X11CursorSource::read(Reading done) {
    if (!usable()) {
        postToMainThread([done = std::move(done)] { done(std::nullopt); });
        return;
    }
    const xcb_xfixes_get_cursor_image_cookie_t cookie = xcb_xfixes_get_cursor_image(_connection);
    _pending.push_back({cookie.sequence, std::move(done)});
    xcb_flush(_connection);
    // Sending may have taken in what the server sent, which the socket then
    // no longer shows.
    receive();
}

bool X11CursorSource::watch(std::function<void()> changed) {
    if (!usable()) {
        return false;
    }
    // Stored before the events are selected, so the first one already finds its callback.
    _changed = std::move(changed);
    selectCursorEvents(XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
    return true;
}

void X11CursorSource::stopWatching() {
    // Cleared first, so events still on their way are read and dropped by receive(). A notice
    // already posted holds its own copy of the callback.
    _changed = nullptr;
    if (usable()) {
        selectCursorEvents(0);
    }
}

// The mask replaces the one selected before on the root window; 0 ends the events.
void X11CursorSource::selectCursorEvents(std::uint32_t mask) {
    xcb_xfixes_select_cursor_input(_connection, _root, mask);
    xcb_flush(_connection);
}

void X11CursorSource::receive() {
    // Replies arrive in the order of the requests, so when the front one is not there yet, none
    // behind it can be and the loop stops.
    while (!_pending.empty()) {
        void* reply = nullptr;
        xcb_generic_error_t* error = nullptr;
        if (xcb_poll_for_reply(_connection, _pending.front().sequence, &reply, &error) == 0) {
            break;
        }
        // The reply and the error are both handed to owners that free them. A refused request has
        // no reply and ends as nullopt.
        const XcbReply<xcb_xfixes_get_cursor_image_reply_t> image(
            static_cast<xcb_xfixes_get_cursor_image_reply_t*>(reply));
        const XcbReply<xcb_generic_error_t> refused(error);
        std::optional<CursorImage> read = image.get != nullptr ? imageOf(*image.get) : std::nullopt;
        postToMainThread([done = std::move(_pending.front().done), read = std::move(read)]() mutable {
            done(std::move(read));
        });
        _pending.pop_front();
    }
    // Several notices taken in by one pass lead to one call: three cursor changes read together
    // post changed() once.
    bool changed = false;
    while (xcb_generic_event_t* event = xcb_poll_for_event(_connection)) {
        changed = changed || (event->response_type & kEventTypeMask) == _cursorNotifyEvent;
        std::free(event);
    }
    if (changed && _changed) {
        postToMainThread([changed = _changed] { changed(); });
    }
    if (xcb_connection_has_error(_connection) != 0) {
        connectionLost();
    }
}

void X11CursorSource::connectionLost() {
    // The notifier also marks that the loss has not been logged yet. It must go, because a lost
    // connection's socket stays readable and would keep firing.
    if (_notifier) {
        sourceLog(QStringLiteral("Lost the X connection; no more cursor changes"));
        _notifier.reset();
    }
    for (PendingRead& pending : std::exchange(_pending, {})) {
        postToMainThread([done = std::move(pending.done)] { done(std::nullopt); });
    }
}

std::optional<CursorImage> X11CursorSource::imageOf(const xcb_xfixes_get_cursor_image_reply_t& reply) {
    const int width = reply.width;
    const int height = reply.height;
    // Checked before anything is allocated, which caps a picture at 256 * 256 = 65536 pixels.
    if (width == 0 || height == 0 || width > kMaxCursorSide || height > kMaxCursorSide) {
        return std::nullopt;
    }
    // The pixels follow the fixed part; length counts the 4-byte units there.
    const auto count = static_cast<std::size_t>(width) * height;
    // Keeps the copy below inside the reply: a 24 by 24 picture needs 576 units, so a length of
    // 575 reads as no cursor.
    if (reply.length < count) {
        return std::nullopt;
    }
    CursorImage image{width, height, reply.xhot, reply.yhot, std::vector<std::uint32_t>(count)};
    std::memcpy(image.pixels.data(), xcb_xfixes_get_cursor_image_cursor_image(&reply),
                count * sizeof(std::uint32_t));
    return image;
}

} // namespace zib::native
