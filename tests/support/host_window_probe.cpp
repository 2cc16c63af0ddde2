/*
 * Finds windows by walking the X server's window tree from the root, and sends key presses, clicks
 * and close requests to the same display. A search starts in hostWindows, which has visit test
 * each window's class and describe take a snapshot of each match; waitForWindow and any filter
 * such fresh snapshots. Each reply is a separate round trip, so a window can vanish between two of
 * them and is then left out.
 */
#include "tests/support/host_window_probe.h"

#include "tests/support/wait_until.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <xcb/xtest.h>

namespace zibtest {

namespace {

// The maximum length of a property read, in 32-bit units: class names and
// titles are far shorter.
constexpr uint32_t kPropertyLength = 1024;

template <typename Reply>
using Owned = std::unique_ptr<Reply, decltype(&std::free)>;

// XCB hands out replies that the caller must release with free; a null reply stays null here and
// must be tested before use.
template <typename Reply>
Owned<Reply> owned(Reply* reply) {
    return Owned<Reply>(reply, &std::free);
}

} // namespace

HostWindowProbe::HostWindowProbe(const QString& display)
    : _x(display)
    , _pointer(display) {}

std::vector<HostWindow> HostWindowProbe::hostWindows() {
    std::vector<HostWindow> found;
    if (ok()) {
        // XCB_NONE marks the root: its own class is not tested, and each of its children starts a
        // new top level.
        visit(_x.root, XCB_NONE, found);
    }
    return found;
}

std::optional<HostWindow> HostWindowProbe::waitForWindow(const std::function<bool(const HostWindow&)>& wanted,
                                                         std::chrono::milliseconds timeout) {
    std::optional<HostWindow> match;
    (void)waitUntil(
        [&] {
            for (const HostWindow& window : hostWindows()) {
                if (wanted(window)) {
                    // The match leaves the lambda through this capture, so on a timeout it is
                    // still empty and waitUntil's result is not needed.
                    match = window;
                    return true;
                }
            }
            return false;
        },
        timeout);
    return match;
}

bool HostWindowProbe::any(const std::function<bool(const HostWindow&)>& wanted) {
    const std::vector<HostWindow> windows = hostWindows();
    return std::any_of(windows.begin(), windows.end(), wanted);
}

void HostWindowProbe::click(QPoint at) {
    _pointer.moveTo(at.x(), at.y());
    _pointer.click();
}

// Modifiers go down in the given order and come up in reverse: press(56, {37, 50}) sends 37, 50
// and 56 down, then 56, 50 and 37 up.
void HostWindowProbe::press(uint8_t keycode, std::initializer_list<uint8_t> held) {
    const auto fake = [this](uint8_t type, uint8_t key) {
        xcb_test_fake_input(_x.connection, type, key, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    };
    for (const uint8_t modifier : held) {
        fake(XCB_KEY_PRESS, modifier);
    }
    fake(XCB_KEY_PRESS, keycode);
    fake(XCB_KEY_RELEASE, keycode);
    for (auto modifier = std::rbegin(held); modifier != std::rend(held); ++modifier) {
        fake(XCB_KEY_RELEASE, *modifier);
    }
    sync();
}

void HostWindowProbe::requestClose(xcb_window_t window) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = _x.atom("WM_PROTOCOLS");
    event.data.data32[0] = _x.atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    // With an empty event mask the server delivers the event to the client that created the
    // window. That client decides what to do, so the window may still exist on return.
    xcb_send_event(_x.connection, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    sync();
}

// The server handles one connection's requests in order, so once this reply is here, everything
// sent before it has been processed.
void HostWindowProbe::sync() {
    std::free(xcb_get_input_focus_reply(_x.connection, xcb_get_input_focus(_x.connection), nullptr));
}

QByteArray HostWindowProbe::property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type) {
    const auto reply = owned(xcb_get_property_reply(
        _x.connection, xcb_get_property(_x.connection, 0, window, name, type, 0, kPropertyLength), nullptr));
    if (!reply) {
        return {};
    }
    // A missing property or one of another type has length 0 and gives an empty array. The bytes
    // are copied before the reply is freed.
    return QByteArray(static_cast<const char*>(xcb_get_property_value(reply.get())),
                      xcb_get_property_value_length(reply.get()));
}

void HostWindowProbe::visit(xcb_window_t window, xcb_window_t topLevel, std::vector<HostWindow>& found) {
    if (topLevel != XCB_NONE && property(window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING).startsWith("zib-host")) {
        if (auto host = describe(window, topLevel)) {
            found.push_back(*host);
        }
    }
    const auto tree =
        owned(xcb_query_tree_reply(_x.connection, xcb_query_tree(_x.connection, window), nullptr));
    if (!tree) {
        return;
    }
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
        // For a root child F holding W, the calls are visit(F, F) and then visit(W, F), so W is
        // described with F as its top level.
        visit(children[i], topLevel == XCB_NONE ? children[i] : topLevel, found);
    }
}

std::optional<HostWindow> HostWindowProbe::describe(xcb_window_t window, xcb_window_t topLevel) {
    xcb_connection_t* c = _x.connection;
    const auto attributes =
        owned(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
    const auto size = owned(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr));
    // A window's own geometry is relative to its parent, so its position on the root has to be
    // translated from its corner (0, 0).
    const auto place = owned(
        xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, _x.root, 0, 0), nullptr));
    const auto outer = owned(xcb_get_geometry_reply(c, xcb_get_geometry(c, topLevel), nullptr));
    if (!attributes || !size || !place || !outer) {
        return std::nullopt;
    }
    HostWindow host;
    host.id = window;
    host.area = QRect(place->dst_x, place->dst_y, size->width, size->height);
    host.viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    host.title = QString::fromUtf8(property(window, _x.atom("_NET_WM_NAME"), _x.atom("UTF8_STRING")));
    // X sizes leave out the border while x and y are its outer corner: a 200x100 window with
    // border 1 covers 202x102.
    const int border = outer->border_width;
    host.outerArea = QRect(outer->x, outer->y, outer->width + 2 * border, outer->height + 2 * border);
    host.reparented = window != topLevel;
    return host;
}

} // namespace zibtest
