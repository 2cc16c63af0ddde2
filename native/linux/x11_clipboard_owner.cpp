/*
 * Serves a text to other X clients as the CLIPBOARD selection. own() has prepare() look up the
 * atoms and create the owner window, claims the selection, and stores the text once the server
 * names that window as owner. The text moves only when a requestor asks for it: handleEvent()
 * passes the request to answer(), where store() writes the property before the notify event goes
 * out. The connection's events therefore have to keep reaching handleEvent() for as long as the
 * text is on offer.
 */
#include "native/linux/x11_clipboard_owner.h"

#include "native/linux/xcb_reply.h"

#include <QString>
#include <array>
#include <cstring>

namespace zib::native {

namespace {

constexpr uint8_t kEventTypeMask = 0x7f; // without the "sent by SendEvent" bit
constexpr uint8_t kBytesFormat = 8;
constexpr uint8_t kAtomsFormat = 32;
constexpr uint32_t kRequestUnit = 4; // bytes in one unit of a request's length

// Waits for the reply. A failed request gives a null reply and so XCB_ATOM_NONE, which prepare()
// treats as failure.
xcb_atom_t internAtom(xcb_connection_t* connection, xcb_intern_atom_cookie_t cookie) {
    XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(connection, cookie, nullptr));
    return reply.get ? reply.get->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// Only sends the request. The 0 (only_if_exists) makes the server create a name it does not know
// yet.
xcb_intern_atom_cookie_t askAtom(xcb_connection_t* connection, const char* name) {
    return xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name);
}

// The text as STRING (ISO Latin-1), when every character has a Latin-1 code.
std::optional<QByteArray> latin1(const std::string& utf8) {
    // The check runs over UTF-16 units: U+00E9 (233) passes, U+20AC does not, and a character
    // stored as a surrogate pair fails because its units start at 0xD800.
    const QString text = QString::fromStdString(utf8);
    for (const QChar c : text) {
        if (c.unicode() > 0xFF) {
            return std::nullopt;
        }
    }
    return text.toLatin1();
}

} // namespace

X11ClipboardOwner::X11ClipboardOwner(xcb_connection_t* connection, xcb_window_t root)
    : _connection(connection)
    , _root(root) {}

bool X11ClipboardOwner::prepare() {
    if (_atoms) {
        return true;
    }
    // The three requests go out before the first reply is awaited, which costs one round trip
    // instead of three.
    const auto clipboard = askAtom(_connection, "CLIPBOARD");
    const auto targets = askAtom(_connection, "TARGETS");
    const auto utf8String = askAtom(_connection, "UTF8_STRING");
    const Atoms atoms{internAtom(_connection, clipboard), internAtom(_connection, targets),
                      internAtom(_connection, utf8String)};
    if (atoms.clipboard == XCB_ATOM_NONE || atoms.targets == XCB_ATOM_NONE ||
        atoms.utf8String == XCB_ATOM_NONE) {
        return false;
    }
    _window = xcb_generate_id(_connection);
    // The window is never mapped; it exists to own the selection. An input-only window must have
    // depth 0 and border width 0.
    xcb_create_window(_connection, 0, _window, _root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    // Set last, so that a filled _atoms also means the window exists; the early return above
    // relies on that.
    _atoms = atoms;
    return true;
}

bool X11ClipboardOwner::own(std::string utf8) {
    if (!prepare()) {
        return false;
    }
    // The server's limit counts 4-byte units, and the request header takes part of it: 65535 units
    // give 262140 bytes, less 24 for the header leaves 262116. The cast to 64 bits keeps the
    // product from wrapping.
    const uint64_t largestProperty =
        static_cast<uint64_t>(xcb_get_maximum_request_length(_connection)) * kRequestUnit -
        sizeof(xcb_change_property_request_t);
    // Turned away before the selection is touched, so a text offered earlier stays on offer.
    if (utf8.size() > largestProperty) {
        return false;
    }
    // This request has no reply, so the owner is asked for right after; the server handles
    // requests in order and its answer reflects the claim.
    xcb_set_selection_owner(_connection, _window, _atoms->clipboard, XCB_CURRENT_TIME);
    XcbReply<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(
        _connection, xcb_get_selection_owner(_connection, _atoms->clipboard), nullptr));
    if (!owner.get || owner.get->owner != _window) {
        _text.reset();
        return false;
    }
    _text = std::move(utf8);
    return true;
}

bool X11ClipboardOwner::handleEvent(const xcb_generic_event_t* event) {
    switch (event->response_type & kEventTypeMask) {
    case XCB_SELECTION_REQUEST:
        answer(*reinterpret_cast<const xcb_selection_request_event_t*>(event));
        return true;
    case XCB_SELECTION_CLEAR: {
        const auto* clear = reinterpret_cast<const xcb_selection_clear_event_t*>(event);
        if (_atoms && clear->selection == _atoms->clipboard && clear->owner == _window) {
            _text.reset();
        }
        return true;
    }
    default:
        return false;
    }
}

void X11ClipboardOwner::answer(const xcb_selection_request_event_t& request) {
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = request.time;
    notify.requestor = request.requestor;
    notify.selection = request.selection;
    notify.target = request.target;
    // Even a refused request gets its event, with property XCB_NONE, so that the requestor does
    // not wait in vain. The property must be written before the event that announces it.
    notify.property = store(request);
    xcb_send_event(_connection, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&notify));
    xcb_flush(_connection);
}

// Writes the requested form of the text to the requestor's property; the
// property, or XCB_NONE when the request is refused.
xcb_atom_t X11ClipboardOwner::store(const xcb_selection_request_event_t& request) {
    if (!_text || !_atoms || request.selection != _atoms->clipboard || request.owner != _window) {
        return XCB_NONE;
    }
    // A requestor that names no property wants the target's name used.
    const xcb_atom_t property = request.property == XCB_NONE ? request.target : request.property;
    // count is in units of format, not bytes: the three atoms of format 32 count as 3, while text
    // of format 8 counts its bytes.
    auto put = [&](xcb_atom_t type, uint8_t format, std::size_t count, const void* data) {
        xcb_change_property(_connection, XCB_PROP_MODE_REPLACE, request.requestor, property, type, format,
                            static_cast<uint32_t>(count), data);
        return property;
    };
    if (request.target == _atoms->targets) {
        const std::array<xcb_atom_t, 3> offered{_atoms->targets, _atoms->utf8String, XCB_ATOM_STRING};
        return put(XCB_ATOM_ATOM, kAtomsFormat, offered.size(), offered.data());
    }
    if (request.target == _atoms->utf8String) {
        return put(_atoms->utf8String, kBytesFormat, _text->size(), _text->data());
    }
    if (request.target == XCB_ATOM_STRING) {
        if (const auto text = latin1(*_text)) {
            return put(XCB_ATOM_STRING, kBytesFormat, static_cast<std::size_t>(text->size()),
                       text->constData());
        }
    }
    return XCB_NONE;
}

} // namespace zib::native
