/*
 * Reads what the window manager and the applications publish about windows. The work has two
 * passes: the requests for all windows are sent first and the replies collected afterwards, so a
 * long list costs about one round trip's wait instead of one for each property. A window that
 * vanishes between the passes keeps its entry but has no bounds.
 */
#include "native/linux/x11_client_reader.h"

#include "native/linux/x11_property.h"
#include "native/linux/xcb_reply.h"

#include <QString>
#include <algorithm>
#include <cstdlib>

namespace zib::native {

namespace {

constexpr std::uint32_t kExtentCount = 4; // left, right, top, bottom
constexpr std::uint32_t kItemBytes = 4;

// The requests for one window's frame, sent together.
struct FrameRequests {
    xcb_get_geometry_cookie_t geometry;
    // The client area's corner in root coordinates. The position in the geometry reply is relative
    // to the parent, which is often the window manager's frame, so only the size is taken from
    // there.
    xcb_translate_coordinates_cookie_t origin;
    xcb_get_property_cookie_t extents;

    // Constructing the object sends the requests without waiting; frame() does the waiting.
    FrameRequests(const xcb_ewmh_connection_t& ewmh, xcb_window_t root, xcb_window_t window)
        : geometry(xcb_get_geometry(ewmh.connection, window))
        , origin(xcb_translate_coordinates(ewmh.connection, window, root, 0, 0))
        , extents(X11Property::request(ewmh.connection, window, ewmh._NET_FRAME_EXTENTS,
                                       kExtentCount * kItemBytes)) {}

    // Collects the three replies. A reply can be claimed once, so this is called once for each
    // instance.
    std::optional<ScreenRect> frame(xcb_connection_t* connection) const {
        xcb_generic_error_t* error = nullptr;
        const XcbReply<xcb_get_geometry_reply_t> size(xcb_get_geometry_reply(connection, geometry, &error));
        std::free(error);
        error = nullptr;
        const XcbReply<xcb_translate_coordinates_reply_t> at(
            xcb_translate_coordinates_reply(connection, origin, &error));
        std::free(error);
        std::vector<std::uint32_t> border = X11Property(connection, extents).items();
        // Tested only after all three replies are claimed; an early return would leave the rest
        // stored in the connection.
        if (!size.get || !at.get) {
            return std::nullopt;
        }
        // A window without the property gets zero borders, so its frame is its client area. With
        // borders 1, 1, 30, 1, an 800 × 600 client at (101, 130) has the frame (100, 100), 802 ×
        // 631.
        border.resize(kExtentCount);
        // Converted to double before subtracting: a client at x = 0 with a left border of 1 gives
        // -1, where unsigned arithmetic would wrap round.
        const double left = border[0];
        const double right = border[1];
        const double top = border[2];
        const double bottom = border[3];
        return ScreenRect{at.get->dst_x - left, at.get->dst_y - top, size.get->width + left + right,
                          size.get->height + top + bottom};
    }
};

// The pending replies for one window. The order of the members must match the braced list in
// read(), since most of them have the same type and a swap would compile.
struct ClientRequests {
    xcb_window_t window;
    xcb_get_property_cookie_t type;
    xcb_get_property_cookie_t state;
    xcb_get_property_cookie_t transientFor;
    xcb_get_property_cookie_t wmClass;
    xcb_get_property_cookie_t netName;
    xcb_get_property_cookie_t name;
    FrameRequests frame;
};

std::string utf8(const std::string& bytes) {
    // The round trip through QString replaces malformed sequences, so the result is valid UTF-8
    // whatever the application stored.
    return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size())).toStdString();
}

std::string latin1(const std::string& bytes) {
    return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size())).toStdString();
}

// WM_CLASS holds the instance name and then the class name, each ended by a
// zero byte; the class name is the application's.
std::string className(const std::string& wmClass) {
    const std::size_t start = wmClass.find('\0');
    if (start == std::string::npos) {
        return {};
    }
    // For "editor\0Editor\0" start is 6 and end is 13, so 6 characters are taken from position 7:
    // "Editor". If the last zero byte is missing, the rest of the text is taken.
    const std::size_t end = wmClass.find('\0', start + 1);
    return latin1(wmClass.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1));
}

bool contains(const std::vector<std::uint32_t>& atoms, xcb_atom_t atom) {
    return std::find(atoms.begin(), atoms.end(), atom) != atoms.end();
}

// The first type the list names that the window manager standard knows; a
// window without one is a dialog when it is transient for another, and a
// normal window otherwise.
WindowKind kindOf(const xcb_ewmh_connection_t& ewmh, const std::vector<std::uint32_t>& types,
                  bool transient) {
    const std::pair<xcb_atom_t, WindowKind> known[] = {
        {ewmh._NET_WM_WINDOW_TYPE_NORMAL, WindowKind::normal},
        {ewmh._NET_WM_WINDOW_TYPE_DESKTOP, WindowKind::desktop},
        {ewmh._NET_WM_WINDOW_TYPE_DOCK, WindowKind::dock},
        {ewmh._NET_WM_WINDOW_TYPE_TOOLBAR, WindowKind::toolbar},
        {ewmh._NET_WM_WINDOW_TYPE_MENU, WindowKind::menu},
        {ewmh._NET_WM_WINDOW_TYPE_UTILITY, WindowKind::utility},
        {ewmh._NET_WM_WINDOW_TYPE_SPLASH, WindowKind::splash},
        {ewmh._NET_WM_WINDOW_TYPE_DIALOG, WindowKind::dialog},
        {ewmh._NET_WM_WINDOW_TYPE_DROPDOWN_MENU, WindowKind::dropdownMenu},
        {ewmh._NET_WM_WINDOW_TYPE_POPUP_MENU, WindowKind::popupMenu},
        {ewmh._NET_WM_WINDOW_TYPE_TOOLTIP, WindowKind::tooltip},
        {ewmh._NET_WM_WINDOW_TYPE_NOTIFICATION, WindowKind::notification},
        {ewmh._NET_WM_WINDOW_TYPE_COMBO, WindowKind::combo},
        {ewmh._NET_WM_WINDOW_TYPE_DND, WindowKind::dnd},
    };
    // The outer loop follows the window's own list, which is in order of preference, and passes
    // over unknown types: unknown, dock, normal gives dock. A transient window that names the
    // normal type stays normal, because the fallback below is not reached.
    for (const std::uint32_t type : types) {
        for (const auto& [atom, kind] : known) {
            if (type == atom) {
                return kind;
            }
        }
    }
    return transient ? WindowKind::dialog : WindowKind::normal;
}

} // namespace

X11ClientReader::X11ClientReader(const xcb_ewmh_connection_t& ewmh, xcb_window_t root)
    : _ewmh(ewmh)
    , _root(root) {}

// The result has one entry for each window given, in the same order.
std::vector<ClientWindow> X11ClientReader::read(const std::vector<xcb_window_t>& windows) const {
    xcb_connection_t* connection = _ewmh.connection;
    std::vector<ClientRequests> requests;
    requests.reserve(windows.size());
    for (const xcb_window_t window : windows) {
        const auto property = [&](xcb_atom_t atom, std::uint32_t maxBytes) {
            return X11Property::request(connection, window, atom, maxBytes);
        };
        requests.push_back({window, property(_ewmh._NET_WM_WINDOW_TYPE, kMaxAtoms * kItemBytes),
                            property(_ewmh._NET_WM_STATE, kMaxAtoms * kItemBytes),
                            property(XCB_ATOM_WM_TRANSIENT_FOR, kItemBytes),
                            property(XCB_ATOM_WM_CLASS, kMaxTextBytes),
                            property(_ewmh._NET_WM_NAME, kMaxTextBytes),
                            property(XCB_ATOM_WM_NAME, kMaxTextBytes), FrameRequests(_ewmh, _root, window)});
    }
    std::vector<ClientWindow> clients;
    clients.reserve(requests.size());
    for (const ClientRequests& request : requests) {
        ClientWindow client;
        client.number = request.window;
        // A missing property and an explicit zero both mean that the window is not transient.
        const bool transient =
            X11Property(connection, request.transientFor).firstItem().value_or(XCB_NONE) != XCB_NONE;
        client.kind = kindOf(_ewmh, X11Property(connection, request.type).items(), transient);
        client.skipTaskbar =
            contains(X11Property(connection, request.state).items(), _ewmh._NET_WM_STATE_SKIP_TASKBAR);
        client.appName = className(X11Property(connection, request.wmClass).bytes());
        // Both names are collected before choosing, so the second reply is claimed even when the
        // first one wins.
        const X11Property netName(connection, request.netName);
        const X11Property name(connection, request.name);
        // The standard's UTF-8 name is preferred if it has the right type and some text. Otherwise
        // the older name is used, decoded by its declared type, with everything but UTF8_STRING
        // read as Latin-1. With neither name the title is empty.
        if (netName.type() == _ewmh.UTF8_STRING && !netName.bytes().empty()) {
            client.title = utf8(netName.bytes());
        } else if (name.type() == _ewmh.UTF8_STRING) {
            client.title = utf8(name.bytes());
        } else {
            client.title = latin1(name.bytes());
        }
        client.bounds = request.frame.frame(connection);
        clients.push_back(std::move(client));
    }
    return clients;
}

std::optional<ScreenRect> X11ClientReader::frame(xcb_window_t window) const {
    // Waits for its own round trip, so for many windows read() is the cheaper way.
    return FrameRequests(_ewmh, _root, window).frame(_ewmh.connection);
}

std::vector<std::uint32_t> X11ClientReader::frameExtents(xcb_window_t window) const {
    std::vector<std::uint32_t> extents =
        X11Property(_ewmh.connection, X11Property::request(_ewmh.connection, window, _ewmh._NET_FRAME_EXTENTS,
                                                           kExtentCount * kItemBytes))
            .items();
    // Callers can index all four values (left, right, top, bottom) unchecked: those the window
    // does not publish are 0.
    extents.resize(kExtentCount);
    return extents;
}

} // namespace zib::native
