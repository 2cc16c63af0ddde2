// The host as a desktop application, end to end: zib-host on a private Xvfb
// with openbox and, where asked for, a tint2 panel with a system tray. What it
// shows is read from the X server: its tray icon embedded in the panel, its
// main window (hidden or shown), the popover a click on the icon opens; the
// pointer and keys come through XTEST as a user's would.

#include "tests/support/host_process.h"
#include "tests/support/openbox_process.h"
#include "tests/support/root_connection.h"
#include "tests/support/tray_process.h"
#include "tests/support/x_server.h"

#include <QRect>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

namespace {

constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 800;

// One of the host's top-level X windows as the X server has it.
struct HostWindow {
    xcb_window_t id = XCB_NONE;
    QRect area; // on the root window
    bool viewable = false;
    QString title;
};

// The test's own connection to the X server: finds the host's windows by
// their class, and moves, clicks and types through XTEST.
class XProbe {
public:
    explicit XProbe(const QString& display)
        : _x(display)
        , _connection(_x.connection)
        , _root(_x.root) {}

    bool ok() const { return _x.ok(); }

    // Every window of class "zib-host", anywhere in the tree.
    std::vector<HostWindow> hostWindows() {
        std::vector<HostWindow> found;
        visit(_root, found);
        return found;
    }

    // The first of the host's windows that matches, once there is one.
    std::optional<HostWindow> waitForWindow(const std::function<bool(const HostWindow&)>& wanted) {
        std::optional<HostWindow> match;
        (void)zibtest::waitUntil([&] {
            for (const HostWindow& window : hostWindows()) {
                if (wanted(window)) {
                    match = window;
                    return true;
                }
            }
            return false;
        });
        return match;
    }

    void click(QPoint at) {
        xcb_test_fake_input(_connection, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, _root,
                            static_cast<int16_t>(at.x()), static_cast<int16_t>(at.y()), 0);
        xcb_test_fake_input(_connection, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(_connection, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        sync();
    }

    // Presses and releases the key of an X keycode.
    void press(uint8_t keycode) {
        xcb_test_fake_input(_connection, XCB_KEY_PRESS, keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(_connection, XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        sync();
    }

    // Asks the window to close, as its close button does.
    void requestClose(xcb_window_t window) {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = atom("WM_PROTOCOLS");
        event.data.data32[0] = atom("WM_DELETE_WINDOW");
        event.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(_connection, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
        sync();
    }

private:
    void sync() { std::free(xcb_get_input_focus_reply(_connection, xcb_get_input_focus(_connection), nullptr)); }

    xcb_atom_t atom(const char* name) const { return _x.atom(name); }

    QByteArray property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type) {
        xcb_get_property_reply_t* reply = xcb_get_property_reply(
            _connection, xcb_get_property(_connection, 0, window, name, type, 0, 1024), nullptr);
        QByteArray value;
        if (reply != nullptr) {
            value = QByteArray(static_cast<const char*>(xcb_get_property_value(reply)),
                               xcb_get_property_value_length(reply));
        }
        std::free(reply);
        return value;
    }

    void visit(xcb_window_t window, std::vector<HostWindow>& found) {
        if (property(window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING).startsWith("zib-host")) {
            HostWindow host{window, {}, false,
                            QString::fromUtf8(property(window, atom("_NET_WM_NAME"), atom("UTF8_STRING")))};
            xcb_get_window_attributes_reply_t* attributes = xcb_get_window_attributes_reply(
                _connection, xcb_get_window_attributes(_connection, window), nullptr);
            xcb_get_geometry_reply_t* size =
                xcb_get_geometry_reply(_connection, xcb_get_geometry(_connection, window), nullptr);
            xcb_translate_coordinates_reply_t* place = xcb_translate_coordinates_reply(
                _connection, xcb_translate_coordinates(_connection, window, _root, 0, 0), nullptr);
            if (attributes != nullptr && size != nullptr && place != nullptr) {
                host.viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
                host.area = QRect(place->dst_x, place->dst_y, size->width, size->height);
                found.push_back(host);
            }
            std::free(attributes);
            std::free(size);
            std::free(place);
        }
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(_connection, xcb_query_tree(_connection, window), nullptr);
        if (tree == nullptr) {
            return;
        }
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
            visit(children[i], found);
        }
        std::free(tree);
    }

    zibtest::RootConnection _x;
    xcb_connection_t* const _connection;
    const xcb_window_t _root;
};

// The tray icon carries the application's name too: the sizes tell them apart.
constexpr QSize kTrayIconSize{22, 22};
constexpr QSize kPopoverSize{260, 220};

bool isTrayIcon(const HostWindow& window) {
    return window.viewable && window.area.size() == kTrayIconSize;
}
bool isMainWindow(const HostWindow& window) {
    return (window.title == QLatin1String("ZIB Host") || window.title == QLatin1String("ZIB Terminal")) &&
           window.area.size() != kTrayIconSize && window.area.size() != kPopoverSize;
}
bool isPopover(const HostWindow& window) {
    return window.viewable && window.area.size() == kPopoverSize;
}

// A desktop with a window manager, a tray when asked for, and a paired host on it.
class AppShellEndToEnd : public ::testing::Test {
protected:
    void startDesktop(bool withTray) {
        ASSERT_TRUE(paired.failure.isEmpty()) << paired.failure.toStdString();
        for (const QString& missing : {zibtest::OpenboxProcess::unavailable(), zibtest::TrayProcess::unavailable()}) {
            ASSERT_TRUE(missing.isEmpty()) << missing.toStdString();
        }
        ASSERT_TRUE(server.startXvfb(kScreenWidth, kScreenHeight)) << server.errorString().toStdString();
        windowManager = std::make_unique<zibtest::OpenboxProcess>(server.environment());
        ASSERT_TRUE(windowManager->start()) << windowManager->errorString().toStdString();
        if (withTray) {
            tray = std::make_unique<zibtest::TrayProcess>(server.environment());
            ASSERT_TRUE(tray->start()) << tray->errorString().toStdString();
        }
        probe = std::make_unique<XProbe>(server.display());
        ASSERT_TRUE(probe->ok());
        paired.host.runOnDisplay(server.display());
        ASSERT_TRUE(paired.host.start()) << paired.host.output().toStdString();
    }

    void TearDown() override {
        if (paired.host.running()) {
            paired.host.stop();
        }
    }

    zibtest::PairedHost paired{1};
    zibtest::XServer server;
    std::unique_ptr<zibtest::OpenboxProcess> windowManager;
    std::unique_ptr<zibtest::TrayProcess> tray;
    std::unique_ptr<XProbe> probe;
};

TEST_F(AppShellEndToEnd, WithATrayTheHostLivesThereAndQuitsThroughTheLogic) {
    startDesktop(true);
    const auto icon = probe->waitForWindow(isTrayIcon);
    ASSERT_TRUE(icon) << paired.host.output().toStdString();
    // Paired and permitted: nothing asks for the window, so none shows.
    ASSERT_TRUE(paired.host.waitForOutput(QStringLiteral("[RemoteSession] Initialized")));
    for (const HostWindow& window : probe->hostWindows()) {
        EXPECT_FALSE(isMainWindow(window) && window.viewable) << window.title.toStdString();
    }

    probe->click(icon->area.center());
    const auto popover = probe->waitForWindow(isPopover);
    ASSERT_TRUE(popover) << paired.host.output().toStdString();
    // The popover's rows take the keyboard in order: "Pair New Device...",
    // "Open ZIB Terminal", "Settings", "Quit". Tab to the second, Space.
    constexpr uint8_t kTab = 23;
    constexpr uint8_t kSpace = 65;
    probe->press(kTab);
    probe->press(kSpace);
    const auto window = probe->waitForWindow([](const HostWindow& w) { return isMainWindow(w) && w.viewable; });
    ASSERT_TRUE(window) << paired.host.output().toStdString();
    EXPECT_EQ(window->title, QStringLiteral("ZIB Terminal"));
    EXPECT_EQ(window->area.size(), QSize(960, 600));

    // Closing the last window leaves the host running in the tray.
    probe->requestClose(window->id);
    EXPECT_TRUE(zibtest::waitUntil([&] {
        const auto windows = probe->hostWindows();
        return std::none_of(windows.begin(), windows.end(),
                            [](const HostWindow& w) { return isMainWindow(w) && w.viewable; });
    }));
    EXPECT_TRUE(paired.host.running());

    // Quit from the popover: the logic shuts down (it leaves the signaling
    // server), then the process ends.
    probe->click(icon->area.center());
    ASSERT_TRUE(probe->waitForWindow(isPopover)) << paired.host.output().toStdString();
    probe->press(kTab);
    probe->press(kTab);
    probe->press(kTab);
    probe->press(kSpace);
    ASSERT_TRUE(zibtest::waitUntil([&] { return !paired.host.running(); }, std::chrono::seconds(20)))
        << paired.host.output().toStdString();
    EXPECT_EQ(paired.host.exitCode(), 0) << paired.host.output().toStdString();
    const QString output = paired.host.output();
    EXPECT_GE(output.indexOf(QStringLiteral("[Signaling] Disconnecting")), 0) << output.toStdString();
}

TEST_F(AppShellEndToEnd, WithoutATrayTheWindowShowsAtLaunch) {
    startDesktop(false);
    EXPECT_TRUE(probe->waitForWindow([](const HostWindow& w) { return isMainWindow(w) && w.viewable; }))
        << paired.host.output().toStdString();
    EXPECT_TRUE(paired.host.waitForOutput(
        QStringLiteral("[MenuBar] No system tray on this desktop: showing the window at launch")));
}

} // namespace
