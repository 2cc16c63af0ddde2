/*
 * Posts pointer and key input to an X display through XTEST and offers clipboard text on the same
 * connection. Key calls go to the X11Keyboard, after which keysChanged() flushes them, takes in
 * waiting events and starts the timer that gives spare keys back. processEvents() shares incoming
 * events between the keyboard, for keymap changes, and the clipboard owner. It runs from the
 * socket notifier and also after calls that wait for a reply, since those can read events off the
 * socket unnoticed.
 */
#include "native/linux/x11_input_poster.h"

#include "native/linux/input_injection.h"
#include "native/linux/xcb_reply.h"

#include <QCoro/QCoroTimer>
#include <xcb/randr.h>
#include <xcb/xtest.h>

namespace zib::native {

namespace {

constexpr uint8_t kEventTypeMask = 0x7f; // without the "sent by SendEvent" bit
constexpr uint8_t kAbsoluteMotion = 0;   // detail of a fake motion: the position is absolute

// X numbers the buttons: 1 is left, 3 is right (2 would be the middle one), and 4 to 7 are the
// wheel's directions, where one press and release makes one step.
xcb_button_t xButton(PointerButton button) {
    switch (button) {
    case PointerButton::left:
        return 1;
    case PointerButton::right:
        return 3;
    case PointerButton::wheelUp:
        return 4;
    case PointerButton::wheelDown:
        return 5;
    case PointerButton::wheelLeft:
        return 6;
    case PointerButton::wheelRight:
        return 7;
    }
    return 1;
}

} // namespace

X11InputPoster::X11InputPoster(const std::string& displayName, X11InputPosterOptions options)
    : _delay(std::move(options.delay)) {
    // An options.delay given by the caller replaces the real sleep in letProgramsReadTheKeys().
    if (!_delay) {
        _delay = [](std::chrono::milliseconds duration) { return spawn(QCoro::sleepFor(duration)); };
    }
    // Without a connection the keyboard, clipboard and notifier stay null, so the methods that use
    // them look at _x.connection first.
    if (connectToDisplay(displayName, _x)) {
        return;
    }
    const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(_x.connection, &xcb_test_id);
    _hasXTest = xtest != nullptr && xtest->present;
    _keyboard = std::make_unique<X11Keyboard>(_x.connection);
    _clipboard = std::make_unique<X11ClipboardOwner>(_x.connection, _x.screen->root);
    _events =
        std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(_x.connection), QSocketNotifier::Read);
    QObject::connect(_events.get(), &QSocketNotifier::activated, _events.get(), [this] { processEvents(); });
    _restoreTimer.setSingleShot(true);
    _restoreTimer.setInterval(options.spareKeyRestoreDelay);
    // Runs once the keys have been left alone for the set delay, because keysChanged() restarts
    // the timer. The flush is needed as no other request may follow soon.
    QObject::connect(&_restoreTimer, &QTimer::timeout, &_restoreTimer, [this] {
        _keyboard->restoreSpareKeys();
        xcb_flush(_x.connection);
    });
}

X11InputPoster::~X11InputPoster() {
    if (_x.connection == nullptr) {
        return;
    }
    // The timer and the notifier stop before the keyboard and connection they use go away. Held
    // keys are released before the spare keys get their old meaning back, so each release still
    // matches its press.
    _restoreTimer.stop();
    _events.reset();
    _keyboard->releaseAll();
    _keyboard->restoreSpareKeys();
    // The server may drop what it has not read yet when the connection closes.
    roundTrip();
    xcb_disconnect(_x.connection);
}

bool X11InputPoster::isTrusted() {
    // The null check comes first, since the error check needs a connection.
    return _x.connection != nullptr && _hasXTest && xcb_connection_has_error(_x.connection) == 0;
}

std::optional<QRect> X11InputPoster::mainScreen() {
    if (!isTrusted()) {
        return std::nullopt;
    }
    std::optional<QRect> screen = primaryOutput();
    if (!screen) {
        // Without a usable primary output the first listed display counts as the main one; the
        // list has at least one entry.
        const CaptureDisplay first = queryDisplays(_x).front();
        screen = QRect(first.x, first.y, first.width, first.height);
    }
    processEvents();
    return screen;
}

// Follows the primary output to its CRTC, whose area is the answer. A missing link at any step,
// such as an output that is switched off and has no CRTC, gives nullopt.
std::optional<QRect> X11InputPoster::primaryOutput() {
    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(_x.connection, &xcb_randr_id);
    if (randr == nullptr || !randr->present) {
        return std::nullopt;
    }
    xcb_connection_t* c = _x.connection;
    XcbReply<xcb_randr_get_output_primary_reply_t> primary(
        xcb_randr_get_output_primary_reply(c, xcb_randr_get_output_primary(c, _x.screen->root), nullptr));
    if (!primary.get || primary.get->output == XCB_NONE) {
        return std::nullopt;
    }
    XcbReply<xcb_randr_get_output_info_reply_t> output(xcb_randr_get_output_info_reply(
        c, xcb_randr_get_output_info(c, primary.get->output, XCB_CURRENT_TIME), nullptr));
    if (!output.get || output.get->crtc == XCB_NONE) {
        return std::nullopt;
    }
    XcbReply<xcb_randr_get_crtc_info_reply_t> crtc(xcb_randr_get_crtc_info_reply(
        c, xcb_randr_get_crtc_info(c, output.get->crtc, XCB_CURRENT_TIME), nullptr));
    if (!crtc.get || crtc.get->mode == XCB_NONE || crtc.get->width == 0 || crtc.get->height == 0) {
        return std::nullopt;
    }
    return QRect(crtc.get->x, crtc.get->y, crtc.get->width, crtc.get->height);
}

void X11InputPoster::movePointer(QPoint position) {
    if (_x.connection == nullptr) {
        return;
    }
    // The position is relative to the root window, and the protocol carries it as 16-bit signed
    // numbers, hence the casts.
    xcb_test_fake_input(_x.connection, XCB_MOTION_NOTIFY, kAbsoluteMotion, XCB_CURRENT_TIME, _x.screen->root,
                        static_cast<int16_t>(position.x()), static_cast<int16_t>(position.y()), 0);
    xcb_flush(_x.connection);
}

void X11InputPoster::pressButton(PointerButton button) {
    fakeButton(XCB_BUTTON_PRESS, button);
}

void X11InputPoster::releaseButton(PointerButton button) {
    fakeButton(XCB_BUTTON_RELEASE, button);
}

void X11InputPoster::fakeButton(uint8_t type, PointerButton button) {
    if (_x.connection == nullptr) {
        return;
    }
    xcb_test_fake_input(_x.connection, type, xButton(button), XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_flush(_x.connection);
}

bool X11InputPoster::pressKey(std::uint32_t keysym) {
    if (_x.connection == nullptr) {
        return false;
    }
    const bool pressed = _keyboard->press(keysym);
    keysChanged();
    return pressed;
}

void X11InputPoster::releaseKey(std::uint32_t keysym) {
    if (_x.connection == nullptr) {
        return;
    }
    _keyboard->release(keysym);
    keysChanged();
}

// Returns the first keysym that could not be typed, or nullopt when the whole list went through;
// keysyms before a failing one stay typed. The list is taken by value so that it survives the
// waits, and the poster must outlive the task, which goes on using its members after them.
QCoro::Task<std::optional<std::uint32_t>> X11InputPoster::typeKeysyms(std::vector<std::uint32_t> keysyms) {
    if (_x.connection == nullptr && !keysyms.empty()) {
        co_return keysyms.front();
    }
    for (const std::uint32_t keysym : keysyms) {
        // Programs look up a key's meaning when they handle its event. Rebinding a spare key too
        // early would turn a character already sent into the new one, so the wait comes before the
        // bindings are restored.
        if (_keyboard->wouldReuseSpareKey(keysym)) {
            co_await letProgramsReadTheKeys();
            _keyboard->restoreSpareKeys();
        }
        if (!_keyboard->press(keysym)) {
            keysChanged();
            co_return keysym;
        }
        _keyboard->release(keysym);
    }
    keysChanged();
    co_return std::nullopt;
}

// Returns once the server has delivered every key sent so far and
// kSpareKeyReuseDelay has passed since.
QCoro::Task<void> X11InputPoster::letProgramsReadTheKeys() {
    // The order counts: the round trip makes sure the server has handled the keys, and the delay
    // after it leaves programs time to read them.
    roundTrip();
    processEvents();
    co_await _delay(kSpareKeyReuseDelay);
}

// Returns once the server has carried out every request sent before.
void X11InputPoster::roundTrip() {
    // The focus itself is of no interest; any request with a reply would do, since the server
    // answers in order. A failed request returns null, which free() accepts.
    std::free(xcb_get_input_focus_reply(_x.connection, xcb_get_input_focus(_x.connection), nullptr));
}

void X11InputPoster::keysChanged() {
    xcb_flush(_x.connection);
    processEvents();
    if (_keyboard->hasSpareBindings()) {
        // Starting a running timer begins its interval again, so the spare keys are restored after
        // the last use, not the first.
        _restoreTimer.start();
    }
}

bool X11InputPoster::setClipboardText(const std::string& text) {
    if (_x.connection == nullptr) {
        return false;
    }
    const bool owned = _clipboard->own(text);
    // own() waits for replies, and a request for the text may have been read meanwhile.
    processEvents();
    return owned;
}

// Takes in the events that have arrived, also those xcb read while it waited
// for a reply (the socket notifier does not see those).
void X11InputPoster::processEvents() {
    while (xcb_generic_event_t* event = xcb_poll_for_event(_x.connection)) {
        const XcbReply<xcb_generic_event_t> owned(event);
        if ((event->response_type & kEventTypeMask) == XCB_MAPPING_NOTIFY) {
            // Changes to the modifier or pointer mapping are announced by the same event and are
            // passed over here.
            if (reinterpret_cast<const xcb_mapping_notify_event_t*>(event)->request == XCB_MAPPING_KEYBOARD) {
                _keyboard->keymapChanged();
            }
        } else {
            _clipboard->handleEvent(event);
        }
    }
    if (xcb_connection_has_error(_x.connection) != 0 && _events) {
        // A lost connection stays readable: stop watching it.
        _events->setEnabled(false);
    }
}

void registerX11InputInjection(const std::string& displayName) {
    // The poster is registered even if the connection failed; isTrusted() then answers false.
    InputInjection::registerWith(std::make_unique<X11InputPoster>(displayName));
}

} // namespace zib::native
