/*
 * Answers questions about the windows of one X display and changes them on request. Every query
 * and request runs connect() first, because root(), the atoms in _ewmh and _clockWindow can be
 * used only after it has succeeded; when it fails, the caller gets an empty list, nullopt or
 * false. Facts are read from window properties, often through X11ClientReader. Changes go out as
 * messages to the window manager or straight to the window, and accepted() then waits for the
 * outcome.
 */
#include "native/linux/x11_window_system.h"

#include "native/linux/x11_client_reader.h"
#include "native/linux/x11_property.h"
#include "native/linux/x11_window_icon_reader.h"
#include "native/linux/xcb_reply.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

namespace zib::native {

namespace {

// Property lengths are asked for in bytes while lists are bounded in items, so the bounds are
// multiplied by this: 512 windows make 2048 bytes.
constexpr std::uint32_t kItemBytes = 4;
constexpr std::uint32_t kIconicState = 3; // WM_STATE's state of a minimised window
constexpr char kWmState[] = "WM_STATE";
// The largest side an X window can have.
constexpr int kMaxWindowSide = 32767;
// Requests on behalf of the user, as a pager or taskbar makes them.
constexpr auto kSource = XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER;

// The EWMH requests name a screen by its index, while X11Connection holds a pointer to it, so the
// index is found by counting screens until the root windows match. Falls back to 0 when none does.
int screenNumberOf(const X11Connection& x) {
    int number = 0;
    for (xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(x.connection));
         screens.rem > 0; xcb_screen_next(&screens), ++number) {
        if (screens.data->root == x.screen->root) {
            return number;
        }
    }
    return 0;
}

// Takes the two borders of one axis off a frame side: 800 with borders 5 and 5 gives 790. The sum
// is done in 64 bits because the borders are unsigned: a frame of 8 with the same borders gives -2
// rather than a huge number, and is then raised to 1, as X refuses a side of zero.
int clientSide(int frameSide, std::uint32_t before, std::uint32_t after) {
    const std::int64_t side = std::int64_t{frameSide} - before - after;
    return static_cast<int>(std::clamp<std::int64_t>(side, 1, kMaxWindowSide));
}

} // namespace

X11WindowSystem::X11WindowSystem(std::string displayName)
    : _displayName(std::move(displayName)) {}

X11WindowSystem::~X11WindowSystem() {
    disconnect();
}

// Reuses a connection that still works and otherwise builds a new one in a local. _x is set only
// once all atoms are known, so an attempt that fails before that leaves no connection behind and
// the next call starts afresh.
bool X11WindowSystem::connect() {
    if (_x.connection && xcb_connection_has_error(_x.connection) == 0) {
        // Errors of requests nobody waited for arrive as events; none are wanted.
        while (xcb_generic_event_t* event = xcb_poll_for_event(_x.connection)) {
            std::free(event);
        }
        return true;
    }
    // A connection that broke still holds memory here and in _ewmh, so it is released before a new
    // one is made.
    disconnect();
    X11Connection x;
    // A result that converts to true is the failure here.
    if (connectToDisplay(_displayName, x)) {
        return false;
    }
    // Both atom requests are sent before either reply is awaited, so they share the wait for the
    // server.
    xcb_intern_atom_cookie_t* atoms = xcb_ewmh_init_atoms(x.connection, &_ewmh);
    const xcb_intern_atom_cookie_t wmState =
        xcb_intern_atom(x.connection, 0, static_cast<std::uint16_t>(std::strlen(kWmState)), kWmState);
    // On failure the atoms are released by the call itself.
    const bool ewmhReady = xcb_ewmh_init_atoms_replies(&_ewmh, atoms, nullptr) != 0;
    const XcbReply<xcb_intern_atom_reply_t> wmStateAtom(
        xcb_intern_atom_reply(x.connection, wmState, nullptr));
    if (!ewmhReady || !wmStateAtom.get) {
        // The atoms are wiped here only when they did arrive and WM_STATE alone failed; otherwise
        // they would be released twice.
        if (ewmhReady) {
            xcb_ewmh_connection_wipe(&_ewmh);
        }
        _ewmh = {};
        xcb_disconnect(x.connection);
        return false;
    }
    _x = x;
    _screenNumber = screenNumberOf(_x);
    _wmState = wmStateAtom.get->atom;
    _clockWindow = xcb_generate_id(connection());
    const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    // An input-only window must have depth 0 and no border. Property changes are selected at
    // creation because serverTime() waits for exactly that event.
    xcb_create_window(connection(), XCB_COPY_FROM_PARENT, _clockWindow, root(), -1, -1, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
    return xcb_flush(connection()) > 0;
}

// Does nothing without a connection, so the destructor and connect() can call it at any time. The
// server destroys the clock window when its connection closes, so only the id is reset.
void X11WindowSystem::disconnect() {
    if (!_x.connection) {
        return;
    }
    xcb_ewmh_connection_wipe(&_ewmh);
    _ewmh = {};
    xcb_disconnect(_x.connection);
    _x = {};
    _clockWindow = XCB_NONE;
}

bool X11WindowSystem::isReachable() {
    return connect();
}

std::vector<xcb_window_t> X11WindowSystem::rootWindowList(xcb_atom_t property) {
    const X11Property list(
        connection(), X11Property::request(connection(), root(), property, kMaxClientWindows * kItemBytes));
    // A property of another type counts as no list, which lets windowsOfProcess() fall back to the
    // plain one.
    return list.type() == XCB_ATOM_WINDOW ? list.items() : std::vector<xcb_window_t>{};
}

std::vector<std::uint32_t> X11WindowSystem::windowAtoms(xcb_window_t window, xcb_atom_t property) {
    return X11Property(connection(), X11Property::request(connection(), window, property,
                                                          X11ClientReader::kMaxAtoms * kItemBytes))
        .items();
}

std::vector<ClientWindow> X11WindowSystem::clientWindows() {
    if (!connect()) {
        return {};
    }
    return X11ClientReader(_ewmh, root()).read(rootWindowList(_ewmh._NET_CLIENT_LIST));
}

std::vector<WindowNumber> X11WindowSystem::windowsOfProcess(ProcessId pid) {
    if (!connect()) {
        return {};
    }
    // Bottom to top; the plain list when the window manager keeps no stacking order.
    std::vector<xcb_window_t> windows = rootWindowList(_ewmh._NET_CLIENT_LIST_STACKING);
    if (windows.empty()) {
        windows = rootWindowList(_ewmh._NET_CLIENT_LIST);
    }
    // All owner requests are sent before the first reply is read, so hundreds of windows cost
    // about one round trip instead of one each. Cookies and windows share their index.
    std::vector<xcb_get_property_cookie_t> owners;
    owners.reserve(windows.size());
    for (const xcb_window_t window : windows) {
        owners.push_back(X11Property::request(connection(), window, _ewmh._NET_WM_PID, kItemBytes));
    }
    std::vector<WindowNumber> owned;
    for (std::size_t i = 0; i < windows.size(); ++i) {
        // A window without the property yields an empty optional, which equals no pid.
        if (X11Property(connection(), owners[i]).firstItem() == pid) {
            owned.push_back(windows[i]);
        }
    }
    // Turns bottom to top into top to bottom, so the frontmost window comes first. For the plain
    // list, which starts with the oldest window, the newest comes first.
    std::reverse(owned.begin(), owned.end());
    return owned;
}

std::optional<WindowNumber> X11WindowSystem::activeWindow() {
    if (!connect()) {
        return std::nullopt;
    }
    const X11Property active(
        connection(), X11Property::request(connection(), root(), _ewmh._NET_ACTIVE_WINDOW, kItemBytes));
    const std::optional<std::uint32_t> window = active.firstItem();
    // The window manager writes None when no window is active; that is reported as no value, not
    // as window 0.
    return window && *window != XCB_NONE ? window : std::nullopt;
}

std::vector<DisplayArea> X11WindowSystem::displays() {
    if (!connect()) {
        return {};
    }
    std::vector<DisplayArea> areas;
    for (const CaptureDisplay& area : queryDisplays(_x)) {
        areas.push_back(
            {area.id, {double(area.x), double(area.y), double(area.width), double(area.height)}});
    }
    return areas;
}

std::optional<ProcessId> X11WindowSystem::processOf(WindowNumber window) {
    if (!connect()) {
        return std::nullopt;
    }
    const X11Property owner(connection(),
                            X11Property::request(connection(), window, _ewmh._NET_WM_PID, kItemBytes));
    // Only a CARDINAL is taken as a process id, and 0 is treated as unknown.
    const std::optional<std::uint32_t> pid =
        owner.type() == XCB_ATOM_CARDINAL ? owner.firstItem() : std::nullopt;
    return pid && *pid != 0 ? std::optional<ProcessId>(*pid) : std::nullopt;
}

std::optional<ScreenRect> X11WindowSystem::frameBounds(WindowNumber window) {
    if (!connect()) {
        return std::nullopt;
    }
    return X11ClientReader(_ewmh, root()).frame(window);
}

std::optional<IconPixels> X11WindowSystem::icon(WindowNumber window) {
    if (!connect()) {
        return std::nullopt;
    }
    return X11WindowIconReader(connection(), _ewmh._NET_WM_ICON).read(window);
}

bool X11WindowSystem::isMinimised(WindowNumber window) {
    if (!connect()) {
        return false;
    }
    // Either sign is enough: WM_STATE starting with the iconic state, or the hidden atom among the
    // _NET_WM_STATE entries. A missing WM_STATE gives an empty optional, which does not equal
    // kIconicState.
    const X11Property state(connection(), X11Property::request(connection(), window, _wmState, kItemBytes));
    const std::vector<std::uint32_t> netState = windowAtoms(window, _ewmh._NET_WM_STATE);
    return state.firstItem() == kIconicState ||
           std::find(netState.begin(), netState.end(), _ewmh._NET_WM_STATE_HIDDEN) != netState.end();
}

bool X11WindowSystem::isResizable(WindowNumber window) {
    if (!connect()) {
        return false;
    }
    const X11Property actions(connection(),
                              X11Property::request(connection(), window, _ewmh._NET_WM_ALLOWED_ACTIONS,
                                                   X11ClientReader::kMaxAtoms * kItemBytes));
    // Absent and empty differ: without the property the window counts as resizable, but a property
    // that lacks the resize action, even an empty one, means it is not.
    if (!actions.exists()) {
        return true; // no window manager says otherwise
    }
    const std::vector<std::uint32_t> allowed = actions.items();
    return std::find(allowed.begin(), allowed.end(), _ewmh._NET_WM_ACTION_RESIZE) != allowed.end();
}

bool X11WindowSystem::accepted(xcb_void_cookie_t cookie) {
    // The check also yields no error when the connection broke, so the connection's state is
    // tested too. True means the X server raised no objection, not that a window manager has
    // already acted.
    xcb_generic_error_t* error = xcb_request_check(connection(), cookie);
    std::free(error);
    return error == nullptr && xcb_connection_has_error(connection()) == 0;
}

// Mapping a minimised window is how ICCCM asks for it back; a window manager
// turns the request into a restore.
bool X11WindowSystem::unminimise(WindowNumber window) {
    return connect() && accepted(xcb_map_window_checked(connection(), window));
}

// A window manager normally intercepts this restacking and decides on it, so true does not prove
// that the window is now on top.
bool X11WindowSystem::raise(WindowNumber window) {
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    return connect() &&
           accepted(xcb_configure_window_checked(connection(), window, XCB_CONFIG_WINDOW_STACK_MODE, &above));
}

bool X11WindowSystem::activate(WindowNumber window) {
    // The message goes to the root window, and the server does not look at the window named inside
    // it. A window that is gone is therefore detected here first.
    if (!connect() || !windowExists(window)) {
        return false;
    }
    // Window managers compare this time with the user's latest activity before they hand over
    // focus, so a real server time is sent.
    const xcb_timestamp_t now = serverTime();
    const xcb_window_t active = activeWindow().value_or(XCB_NONE);
    return accepted(
        xcb_ewmh_request_change_active_window(&_ewmh, _screenNumber, window, kSource, now, active));
}

bool X11WindowSystem::moveFrame(WindowNumber window, int x, int y) {
    if (!connect() || !windowExists(window)) {
        return false;
    }
    if (hasWindowManager()) {
        // North-west gravity makes x and y the corner of the outer frame. The flags name only the
        // position, so the two zeros for the size are ignored.
        const auto flags = static_cast<xcb_ewmh_moveresize_window_opt_flags_t>(XCB_EWMH_MOVERESIZE_WINDOW_X |
                                                                               XCB_EWMH_MOVERESIZE_WINDOW_Y);
        return accepted(xcb_ewmh_request_moveresize_window(
            &_ewmh, _screenNumber, window, XCB_GRAVITY_NORTH_WEST, kSource, flags,
            static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), 0, 0));
    }
    // Negative coordinates survive the cast: -10 becomes 0xFFFFFFF6, and the server reads the low
    // 16 bits, 0xFFF6, as -10 again.
    const std::uint32_t position[] = {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)};
    return accepted(xcb_configure_window_checked(connection(), window,
                                                 XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, position));
}

bool X11WindowSystem::resizeFrame(WindowNumber window, int width, int height) {
    if (!connect() || !windowExists(window)) {
        return false;
    }
    // The window manager sizes the window inside its frame.
    const std::vector<std::uint32_t> extents = X11ClientReader(_ewmh, root()).frameExtents(window);
    // The extents come as left, right, top, bottom. A frame of 800 × 600 with borders 5, 5, 30 and
    // 5 asks for a window of 790 × 565.
    const auto size = std::array{static_cast<std::uint32_t>(clientSide(width, extents[0], extents[1])),
                                 static_cast<std::uint32_t>(clientSide(height, extents[2], extents[3]))};
    if (hasWindowManager()) {
        const auto flags = static_cast<xcb_ewmh_moveresize_window_opt_flags_t>(
            XCB_EWMH_MOVERESIZE_WINDOW_WIDTH | XCB_EWMH_MOVERESIZE_WINDOW_HEIGHT);
        return accepted(xcb_ewmh_request_moveresize_window(
            &_ewmh, _screenNumber, window, XCB_GRAVITY_NORTH_WEST, kSource, flags, 0, 0, size[0], size[1]));
    }
    return accepted(xcb_configure_window_checked(
        connection(), window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size.data()));
}

// Uses a geometry request as a probe, since any live window answers it. The answer holds only for
// that moment; the window may be destroyed before the next request.
bool X11WindowSystem::windowExists(xcb_window_t window) {
    xcb_generic_error_t* error = nullptr;
    const XcbReply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(connection(), xcb_get_geometry(connection(), window), &error));
    std::free(error);
    return geometry.get != nullptr;
}

// A window manager shows itself with a window named in the root's
// _NET_SUPPORTING_WM_CHECK that names itself in the same property.
bool X11WindowSystem::hasWindowManager() {
    const auto check = [this](xcb_window_t window) {
        return X11Property(connection(), X11Property::request(connection(), window,
                                                              _ewmh._NET_SUPPORTING_WM_CHECK, kItemBytes))
            .firstItem();
    };
    const std::optional<std::uint32_t> child = check(root());
    // The second look guards against a property left on the root by a window manager that has
    // exited: the window it names is then gone or does not name itself, and the comparison fails.
    return child && *child != XCB_NONE && check(*child) == child;
}

// An empty append to our own window's property makes the server report the
// change with its current time.
xcb_timestamp_t X11WindowSystem::serverTime() {
    xcb_change_property(connection(), XCB_PROP_MODE_APPEND, _clockWindow, XCB_ATOM_WM_NAME, XCB_ATOM_STRING,
                        8, 0, nullptr);
    // xcb keeps requests in a buffer, and waiting for an event does not send them; without the
    // flush the wait below might never end.
    xcb_flush(connection());
    while (xcb_generic_event_t* event = xcb_wait_for_event(connection())) {
        // The top bit only marks events sent by another client, so it is masked off before the
        // type is compared. Other events met while waiting are dropped.
        const bool isChange = (event->response_type & ~0x80) == XCB_PROPERTY_NOTIFY &&
                              reinterpret_cast<xcb_property_notify_event_t*>(event)->window == _clockWindow;
        // The time is copied out before the event that holds it is freed.
        const xcb_timestamp_t time =
            isChange ? reinterpret_cast<xcb_property_notify_event_t*>(event)->time : XCB_CURRENT_TIME;
        std::free(event);
        if (isChange) {
            return time;
        }
    }
    // Reached when the wait returns null because the connection broke.
    return XCB_CURRENT_TIME;
}

} // namespace zib::native
