#pragma once

#include "native/linux/cursor_source.h"

#include <QSocketNotifier>
#include <deque>
#include <memory>
#include <string>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

// The cursor source of an X display, through the X Fixes extension: reads
// the cursor picture with GetCursorImage and learns of cursor changes from
// DisplayCursorNotify events on the root window. Owns a connection of its
// own; requests never wait for the server on the main thread: replies and
// events are taken in when the connection's socket becomes readable. Made by
// CursorMonitor::registerWith; main thread only.
namespace zib::native {

class X11CursorSource final : public CursorSource {
public:
    // The largest cursor picture taken, in pixels each way; a larger one
    // reads as no cursor.
    static constexpr int kMaxCursorSide = 256;

    // Connects to displayName ($DISPLAY when empty); without a display or
    // the extension every reading is nullopt (logged once here).
    explicit X11CursorSource(const std::string& displayName);
    ~X11CursorSource() override;
    X11CursorSource(const X11CursorSource&) = delete;
    X11CursorSource& operator=(const X11CursorSource&) = delete;

    void read(Reading done) override;
    bool watch(std::function<void()> changed) override;
    void stopWatching() override;

    // The picture a GetCursorImage reply carries; nullopt when it is empty,
    // larger than kMaxCursorSide either way, or holds fewer pixels than its
    // size claims (the reply's length counts what the server really sent).
    static std::optional<CursorImage> imageOf(const xcb_xfixes_get_cursor_image_reply_t& reply);

private:
    struct PendingRead {
        unsigned int sequence;
        Reading done;
    };

    bool usable() const;
    void selectCursorEvents(std::uint32_t mask);
    // Takes in what the server sent: finished readings and cursor events.
    void receive();
    // Once the connection is lost: every reading waiting ends with nullopt.
    void connectionLost();

    xcb_connection_t* _connection = nullptr;
    xcb_window_t _root = XCB_WINDOW_NONE;
    std::uint8_t _cursorNotifyEvent = 0; // the extension's first event + CursorNotify
    bool _hasExtension = false;
    std::deque<PendingRead> _pending;
    std::function<void()> _changed;
    std::unique_ptr<QSocketNotifier> _notifier; // last: gone before the connection
};

} // namespace zib::native
