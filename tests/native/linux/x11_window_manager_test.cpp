// The window manager plug-in on a private Xvfb: with openbox managing real
// test applications (listing, focusing, moving and resizing, icons, bad ids,
// hostile properties), and without a window manager (moves go to the window,
// a long window list is cut).

#include "channels/method_channel.h"
#include "native/linux/window_manager.h"
#include "native/linux/x11_client_reader.h"
#include "native/linux/x11_window_system.h"
#include "tests/app/core/log_tail.h"
#include "tests/support/app_window_process.h"
#include "tests/support/async_test.h"
#include "tests/support/openbox_process.h"
#include "tests/support/x_server.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QImage>
#include <QRect>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <xcb/xcb.h>

using namespace zib;
using namespace zibtest;
using zib::native::WindowManager;

namespace {

// The size of the private screen. The plug-in takes and reports bounds as fractions of it, so the
// tests divide or multiply by these two: x = 200 is 200 / 1280 = 0.15625.
constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 800;
// The source name under which the id test looks up the plug-in's messages in the log tail.
const QString kLogSource = QStringLiteral("WindowManager");
constexpr std::chrono::milliseconds kPollInterval{20};
// Bounds eventually() only. The plain waitUntil calls in the tests pass no time and use that
// function's default.
constexpr std::chrono::seconds kPatience{20};

// Checks condition until it holds or kPatience passes, running the event
// loop in between; unlike waitUntil, condition itself may run the event loop
// (a channel call).
bool eventually(const std::function<bool()>& condition) {
    QElapsedTimer elapsed;
    elapsed.start();
    // The wait in the loop body has a predicate that is never true, so it is only a 20 ms pause
    // that keeps the event loop running. The condition is evaluated out here, never from inside
    // waitUntil.
    while (!condition()) {
        // The time is looked at only after a failed check, so the condition runs at least once. A
        // check already under way is not interrupted and may end past the limit.
        if (std::chrono::milliseconds(elapsed.elapsed()) > kPatience) {
            return false;
        }
        (void)waitUntil([] { return false; }, kPollInterval);
    }
    return true;
}

// Reads what the X server says, on a connection of the test's own: the
// active window, a window's frame and whether it is minimised.
class XProbe {
public:
    // The X server must already accept connections, because the setup data is read at once. The
    // root is that of the first screen; a screen number in the display name is not considered.
    explicit XProbe(const QString& display)
        : _connection(xcb_connect(display.toLocal8Bit().constData(), nullptr)) {
        _root = xcb_setup_roots_iterator(xcb_get_setup(_connection)).data->root;
    }
    ~XProbe() { xcb_disconnect(_connection); }
    // The destructor closes the connection, so a copy would close the same one a second time.
    XProbe(const XProbe&) = delete;
    XProbe& operator=(const XProbe&) = delete;

    // A property holding 0 means that no window is active. It is reported like a missing property,
    // so that a comparison with a window id fails in both cases.
    std::optional<std::uint32_t> activeWindow() {
        const auto value = rootProperty("_NET_ACTIVE_WINDOW");
        return value && *value != 0 ? value : std::nullopt;
    }

    // The window's top-level ancestor (the window manager's frame, or the
    // window itself), outer border included.
    QRect frame(std::uint32_t window) {
        std::uint32_t topLevel = window;
        // Climbs until the parent is the root. With a window manager the client sits inside a
        // frame and the frame is the result; a window placed directly on the root ends the loop in
        // the first round.
        for (;;) {
            auto* tree = xcb_query_tree_reply(_connection, xcb_query_tree(_connection, topLevel), nullptr);
            // No reply comes for a window that no longer exists. The empty rectangle differs from
            // the frames the tests expect, so a polling test just tries again.
            if (tree == nullptr) {
                return {};
            }
            // The parent has to be copied out before the reply that holds it is freed.
            const std::uint32_t parent = tree->parent;
            std::free(tree);
            if (parent == _root) {
                break;
            }
            topLevel = parent;
        }
        // A position is relative to the parent. The parent of topLevel is the root, so x and y are
        // already screen coordinates.
        auto* geometry =
            xcb_get_geometry_reply(_connection, xcb_get_geometry(_connection, topLevel), nullptr);
        if (geometry == nullptr) {
            return {};
        }
        // X gives the position of the border's outer corner but a size without the border, so the
        // border is added once for each side: width 100 with border 1 makes 102.
        const QRect rect(geometry->x, geometry->y, geometry->width + 2 * geometry->border_width,
                         geometry->height + 2 * geometry->border_width);
        std::free(geometry);
        return rect;
    }

    // A window without WM_STATE gives an empty optional, which is unequal to 3, so it counts as
    // not minimised.
    bool isIconic(std::uint32_t window) {
        // The value ICCCM defines for IconicState in WM_STATE.
        constexpr std::uint32_t kIconicState = 3;
        return property(window, "WM_STATE") == kIconicState;
    }

private:
    std::optional<std::uint32_t> rootProperty(const char* name) { return property(_root, name); }

    // The first 32-bit value of a property, or nothing if the property is missing, empty, of
    // another format, or the window is gone.
    std::optional<std::uint32_t> property(std::uint32_t window, const char* name) {
        // The 0 is only_if_exists: the atom is created if no client has used the name yet, so a
        // name nobody knows leads to a missing property and not to a missing atom.
        auto* atom = xcb_intern_atom_reply(
            _connection, xcb_intern_atom(_connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
            nullptr);
        // Asks for a single 32-bit unit. WM_STATE also carries an icon window after the state; the
        // limit leaves that out, so value_len is 1 for it too.
        auto* reply = xcb_get_property_reply(
            _connection,
            xcb_get_property(_connection, 0, window, atom->atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 1), nullptr);
        std::free(atom);
        std::optional<std::uint32_t> value;
        if (reply != nullptr && reply->format == 32 && reply->value_len == 1) {
            // The pointer leads into the reply, so the value is copied before the reply is freed.
            value = *static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
        }
        std::free(reply);
        return value;
    }

    xcb_connection_t* _connection;
    xcb_window_t _root = 0;
};

// A private Xvfb with test applications, and the plug-in registered on it.
class X11WindowManagerFixture : public ::testing::Test {
protected:
    // The server comes first because the application and the probe both need its display. The
    // plug-in is left unregistered, so that a derived fixture can start a window manager before
    // it.
    void SetUp() override {
        ChannelRegistry::shared().clear();
        ASSERT_TRUE(server.startXvfb(kScreenWidth, kScreenHeight)) << server.errorString().toStdString();
        app.emplace(server.environment());
        ASSERT_TRUE(app->start()) << app->errorOutput().toStdString();
        probe.emplace(server.display());
    }
    // Runs while the server, the application and the probe still exist, since members are
    // destroyed only after TearDown. Draining the events lets work that is still queued finish
    // before that.
    void TearDown() override {
        ChannelRegistry::shared().clear();
        drainEvents();
    }

    // Names the private display explicitly, so the plug-in does not depend on the DISPLAY of the
    // test process.
    void registerPlugin() {
        WindowManager::registerWith(ChannelRegistry::shared(), server.display().toStdString());
    }

    // Waits for the reply, which lets the tests use a channel method like a plain function. As
    // this runs the event loop, polling with it needs eventually() and not waitUntil.
    ChannelValue call(const char* method, ChannelValue arguments = nullptr) {
        const MethodChannel channel(WindowManager::kChannelName);
        return runAsync(channel.invokeMethod(QString::fromLatin1(method), std::move(arguments)));
    }
    // Ids travel as decimal text and bounds as fractions of the screen: 0.5, 0.5, 0.25, 0.25 asks
    // for 320x200 pixels at 640,400.
    ChannelValue place(std::uint32_t window, double x, double y, double width, double height) {
        return call(
            "setWindowBounds",
            {{"id", std::to_string(window)}, {"x", x}, {"y", y}, {"width", width}, {"height", height}});
    }
    ChannelValue icon(std::uint32_t window) {
        return call("getWindowIcon", {{"id", std::to_string(window)}});
    }

    // The listed window with this id, or null.
    ChannelValue listed(std::uint32_t window) {
        // The reply needs a name: a loop directly over call("getWindows")["windows"] would refer
        // into a temporary that is already destroyed.
        const ChannelValue reply = call("getWindows");
        for (const ChannelValue& map : reply["windows"]) {
            if (map["id"] == std::to_string(window)) {
                return map;
            }
        }
        return nullptr;
    }
    // Waits until the window manager manages every window (it lists them all).
    bool managed(const std::vector<std::uint32_t>& windows) {
        return eventually([&] {
            std::set<std::string> ids;
            const ChannelValue reply = call("getWindows");
            for (const ChannelValue& map : reply["windows"]) {
                ids.insert(map["id"].get<std::string>());
            }
            // Other windows in the list do no harm; only a missing one makes the wait go on.
            return std::all_of(windows.begin(), windows.end(),
                               [&](std::uint32_t w) { return ids.contains(std::to_string(w)); });
        });
    }

    // Declared before the application and the probe, so it is destroyed after them and their
    // connections end before the server does.
    XServer server;
    // Optional, because it can only be built from the environment of a server that has started.
    // The same holds for the probe.
    std::optional<AppWindowProcess> app;
    std::optional<XProbe> probe;
    LogTail log;
};

// Runs the tests under openbox. Openbox starts before the plug-in is registered, so the plug-in
// meets a display that already has its window manager.
class X11WindowManagerTest : public X11WindowManagerFixture {
protected:
    void SetUp() override {
        X11WindowManagerFixture::SetUp();
        // A missing openbox fails the test instead of skipping it, so a machine without it cannot
        // report success.
        if (const QString missing = OpenboxProcess::unavailable(); !missing.isEmpty()) {
            GTEST_FAIL() << missing.toStdString();
        }
        windowManager.emplace(server.environment());
        ASSERT_TRUE(windowManager->start()) << windowManager->errorString().toStdString();
        registerPlugin();
    }

    // As a member of the derived class it is destroyed before the base's members, so openbox ends
    // while its X server still runs.
    std::optional<OpenboxProcess> windowManager;
};

// The picture of an icon reply, after checking that its hash names its bytes.
QImage iconImage(const ChannelValue& reply) {
    // With this option a stray character gives empty bytes instead of being skipped, and the
    // checks below then fail.
    const QByteArray png = QByteArray::fromBase64(QByteArray::fromStdString(reply["data"].get<std::string>()),
                                                  QByteArray::AbortOnBase64DecodingErrors);
    // The hash is the SHA-256 of the PNG bytes, not of their base64 text, in lower-case hex.
    EXPECT_EQ(reply["hash"].get<std::string>(),
              QCryptographicHash::hash(png, QCryptographicHash::Sha256).toHex().toStdString());
    QImage image;
    EXPECT_TRUE(image.loadFromData(png, "PNG"));
    return image;
}

// Ten windows are opened and five are expected. The dialog, the transient, the utility and the
// skip-taskbar window stay out, and so does the one 99 pixels wide. That one and the 100x100
// window together fix the smallest size that is listed.
TEST_F(X11WindowManagerTest, ListsApplicationWindowsByApplicationAndTitle) {
    const auto beta = app->open("class=Alpha title=beta at=40,60 size=300x200");
    const auto alpha = app->open("class=Alpha title=alpha");
    const auto untitled = app->open("class=Beta");
    const auto latin1 = app->open("class=Legacy legacy-title=Caf%E9");
    const auto exact = app->open("class=Exact title=exact undecorated at=200,100 size=100x100");
    const auto narrow = app->open("class=Narrow title=narrow undecorated size=99x400");
    const auto dialog = app->open("class=Alpha title=dialog type=dialog");
    const auto transient = app->open("class=Alpha title=transient transient");
    const auto utility = app->open("class=Alpha title=utility type=utility");
    const auto hidden = app->open("class=Alpha title=hidden skip-taskbar");
    ASSERT_TRUE(beta && alpha && untitled && latin1 && exact && narrow && dialog && transient && utility &&
                hidden)
        << app->lastAnswer().toStdString();
    // Waits only for the five that should appear; waiting for the others would run into the time
    // limit.
    ASSERT_TRUE(managed({*beta, *alpha, *untitled, *latin1, *exact}));

    const ChannelValue reply = call("getWindows");
    std::vector<std::string> windows;
    for (const ChannelValue& map : reply["windows"]) {
        windows.push_back(map["id"].get<std::string>() + " " + map["appName"].get<std::string>() + "/" +
                          map["title"].get<std::string>());
        EXPECT_EQ(map["isOnStreamingDisplay"], true);
    }
    const auto entry = [](std::uint32_t id, const char* text) { return std::to_string(id) + " " + text; };
    // Comparing the whole list checks the order and the absence of the other five at once. Beta
    // was opened before alpha yet comes second, so the order is by application and title, not by
    // age. A window without a title shows its application name, and the Latin-1 byte E9 arrives as
    // UTF-8.
    EXPECT_EQ(windows, (std::vector<std::string>{entry(*alpha, "Alpha/alpha"), entry(*beta, "Alpha/beta"),
                                                 entry(*untitled, "Beta/Beta"), entry(*exact, "Exact/exact"),
                                                 entry(*latin1, "Legacy/Caf\u00e9")}));
    // The window manager focuses each new window in turn; the listing follows.
    EXPECT_TRUE(eventually([&] {
        // Both sides are read anew in each round. If the focus moves between the two reads, that
        // round fails and a later one settles it.
        const auto active = probe->activeWindow();
        return active && call("getWindows")["focusedWindowId"] == std::to_string(*active);
    }));

    // Frames in fractions of the screen, the window manager's borders included.
    const auto fractions = [](const QRect& frame) {
        return ChannelValue{{"x", double(frame.x()) / kScreenWidth},
                            {"y", double(frame.y()) / kScreenHeight},
                            {"width", double(frame.width()) / kScreenWidth},
                            {"height", double(frame.height()) / kScreenHeight}};
    };
    // Without decoration the frame is the requested rectangle: 200 / 1280, 100 / 800, 100 / 1280
    // and 100 / 800.
    EXPECT_EQ(listed(*exact)["bounds"], fractions(QRect(200, 100, 100, 100)));
    const QRect decorated = probe->frame(*beta);
    // The client area is 200 high, so a taller frame proves that openbox added decoration.
    // Otherwise the next check could pass without covering borders at all.
    EXPECT_GT(decorated.height(), 200);
    EXPECT_EQ(listed(*beta)["bounds"], fractions(decorated));
}

TEST_F(X11WindowManagerTest, FocusMakesTheWindowActiveAndRestoresAMinimisedOne) {
    const auto first = app->open("class=Editor title=first");
    const auto second = app->open("class=Editor title=second");
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(managed({*first, *second}));
    // Starts from a known state: the newest window has the focus, so focusing the first one is a
    // real change.
    ASSERT_TRUE(waitUntil([&] { return probe->activeWindow() == second; }));

    EXPECT_EQ(call("focusWindow", {{"id", std::to_string(*first)}}), true);
    // The window manager is another process and acts in its own time, so the result is polled for
    // after the reply.
    EXPECT_TRUE(waitUntil([&] { return probe->activeWindow() == first; }));
    EXPECT_EQ(call("getWindows")["focusedWindowId"], std::to_string(*first));

    ASSERT_TRUE(app->minimize(*first));
    // Waits until the window is both iconic and inactive. Otherwise the last check could be met by
    // the state from before the minimising.
    ASSERT_TRUE(waitUntil([&] { return probe->isIconic(*first) && probe->activeWindow() != first; }));
    EXPECT_EQ(call("focusWindow", {{"id", std::to_string(*first)}}), true);
    EXPECT_TRUE(waitUntil([&] { return probe->activeWindow() == first && !probe->isIconic(*first); }));
}

TEST_F(X11WindowManagerTest, SetWindowBoundsFillsTheLeftHalfOfTheStreamedDisplay) {
    const auto window = app->open("class=Editor title=notes at=300,200 size=400x300");
    ASSERT_TRUE(window);
    ASSERT_TRUE(managed({*window}));

    // Half of 1280 by all of 800 is 640x800. The probe measures the frame, so the borders have to
    // fit inside that area as well.
    EXPECT_EQ(place(*window, 0.0, 0.0, 0.5, 1.0), true);
    const QRect leftHalf(0, 0, kScreenWidth / 2, kScreenHeight);
    EXPECT_TRUE(waitUntil([&] { return probe->frame(*window) == leftHalf; }))
        << "the frame is " << probe->frame(*window).x() << "," << probe->frame(*window).y() << " "
        << probe->frame(*window).width() << "x" << probe->frame(*window).height();

    // A width of no pixels is refused.
    EXPECT_EQ(place(*window, 0.5, 0.0, 0.0, 1.0), false);
}

TEST_F(X11WindowManagerTest, RendersTheIconClosestTo32PixelsWithAStableHash) {
    const auto window = app->open("class=Viewer title=pictures");
    ASSERT_TRUE(window);
    // Each size has its own solid colour, so a single pixel tells which picture was chosen.
    ASSERT_TRUE(app->setIcon(*window, "16x16:ff0000 32x32:00ff00 48x48:0000ff"));
    ASSERT_TRUE(managed({*window}));

    const ChannelValue first = icon(*window);
    ASSERT_TRUE(first.is_object());
    const QImage image = iconImage(first);
    EXPECT_EQ(image.size(), QSize(32, 32));
    // Pixels read as alpha, red, green, blue: this is opaque green, the colour of the 32x32
    // picture.
    EXPECT_EQ(image.pixel(16, 16), 0xFF00FF00u);
    // Compares the whole reply, so neither the hash nor the encoded picture may change between two
    // calls.
    EXPECT_EQ(icon(*window), first);
    EXPECT_EQ(listed(*window)["iconHash"], first["hash"]);
}

TEST_F(X11WindowManagerTest, CutsLongAndMalformedTitles) {
    // 4001 bytes of UTF-8: the read limit falls inside the 512th "é".
    const auto cut =
        app->open(QStringLiteral("class=Long title=a") + QStringLiteral("%C3%A9").repeated(2000));
    // The bytes FF and FE never occur in UTF-8. Each one becomes a replacement character of its
    // own, and the text after them is kept.
    const auto malformed = app->open("class=Malformed title=ok%FF%FEok");
    ASSERT_TRUE(cut && malformed);
    ASSERT_TRUE(managed({*cut, *malformed}));

    std::string expected = "a";
    // One byte goes to the "a" and two to each "é". With a limit of 1024 bytes that is (1024 - 1)
    // / 2 = 511 whole characters in 1023 bytes, and the last byte is half of the next one.
    for (std::uint32_t i = 0; i < (native::X11ClientReader::kMaxTextBytes - 1) / 2; ++i) {
        expected += "\u00e9";
    }
    // The character cut in two reads as one replacement character.
    EXPECT_EQ(listed(*cut)["title"], expected + "\ufffd");
    EXPECT_EQ(listed(*malformed)["title"], "ok\ufffd\ufffdok");
    // Everything listed can be sent as JSON.
    EXPECT_NO_THROW(call("getWindows").dump());
}

TEST_F(X11WindowManagerTest, RefusesIdsThatNameNoWindowOfAnApplication) {
    const auto closed = app->open("class=Editor title=closed");
    const auto withoutOwner = app->open("class=Editor title=orphan no-pid");
    ASSERT_TRUE(closed && withoutOwner);
    ASSERT_TRUE(managed({*closed, *withoutOwner}));
    // The window was listed before it is closed, so its id is well formed and was valid a moment
    // ago.
    ASSERT_TRUE(app->close(*closed));
    const std::string closedId = std::to_string(*closed);
    const std::string orphanId = std::to_string(*withoutOwner);

    EXPECT_EQ(call("focusWindow", {{"id", "abc"}}), false);
    EXPECT_EQ(call("focusWindow", {{"id", closedId}}), false);
    EXPECT_EQ(place(*closed, 0, 0, 0.5, 1), false);
    EXPECT_EQ(call("focusWindow", {{"id", orphanId}}), false);
    EXPECT_EQ(icon(*closed), nullptr);
    // The root window has no owner either.
    EXPECT_EQ(call("focusWindow", {{"id", "0"}}), false);
    // Six calls leave five messages: the icon request for the closed window answers null without
    // logging.
    EXPECT_EQ(log.messages(kLogSource),
              QStringList({"Invalid window ID format: abc",
                           QString::fromStdString("Could not find PID for window ID: " + closedId),
                           QString::fromStdString("Could not find PID for window ID: " + closedId),
                           QString::fromStdString("Could not find PID for window ID: " + orphanId),
                           "Could not find PID for window ID: 0"}));
}

// Without a window manager nobody keeps the window list: a test client
// writes it, as any client can.
class X11WindowManagerWithoutWindowManagerTest : public X11WindowManagerFixture {
protected:
    // Starts no window manager, so each test has to publish the client list itself once its
    // windows are open.
    void SetUp() override {
        X11WindowManagerFixture::SetUp();
        registerPlugin();
    }
};

TEST_F(X11WindowManagerWithoutWindowManagerTest, MovesAndResizesTheWindowItself) {
    const auto window = app->open("class=Editor title=notes at=10,10 size=200x100");
    ASSERT_TRUE(window && app->publishClientList());
    EXPECT_EQ(place(*window, 0.5, 0.5, 0.25, 0.25), true);
    EXPECT_TRUE(waitUntil([&] {
        // The window's parent is the root here, so the probe measures the window itself: 320x200
        // at 640,400.
        return probe->frame(*window) ==
               QRect(kScreenWidth / 2, kScreenHeight / 2, kScreenWidth / 4, kScreenHeight / 4);
    }));
}

TEST_F(X11WindowManagerWithoutWindowManagerTest, LooksAtNoMoreWindowsThanItsBound) {
    constexpr auto kBound = native::X11WindowSystem::kMaxClientWindows;
    // Eight windows more than the bound. At 120x120 they are larger than the 100x100 window listed
    // in the openbox test, so their size is no reason to leave any out.
    const std::vector<std::uint32_t> windows =
        app->openAll(QStringLiteral("class=Many title=window size=120x120 count=%1").arg(kBound + 8));
    ASSERT_EQ(windows.size(), kBound + 8) << app->lastAnswer().toStdString();
    ASSERT_TRUE(app->publishClientList());
    // The list is cut at the bound; a long list is neither refused nor returned whole.
    EXPECT_EQ(call("getWindows")["windows"].size(), kBound);
}

// Another client writes _NET_WM_ICON as it likes: sizes that lie, pictures
// far too large, endless lists. None of them is read past its bound, and the
// window stays listed. (Openbox would put its own icon in place of one it
// cannot read, so the plug-in reads what the client wrote only without it.)
TEST_F(X11WindowManagerWithoutWindowManagerTest, ReadsHostileIconsOnlyWithinTheirBounds) {
    struct Case {
        const char* name;
        const char* entries;
        std::optional<QRgb> centre; // none: no icon
    };
    // A bad entry does not spoil a good one before it, and an oversized picture is passed over for
    // the next. The forty red pictures use up the number looked at, so the green one after them is
    // never reached. A picture without pixels ends the search even though a good one follows.
    const Case cases[] = {
        {"a size larger than the data", "65535x65535/4", std::nullopt},
        {"a lying size after a good picture", "20x20:0000ff 4000x4000/10", 0xFF0000FF},
        {"a picture over the size limit", "300x300:ff0000 16x16:00ff00", 0xFF00FF00},
        {"only a picture over the size limit", "300x300:ff0000", std::nullopt},
        {"more pictures than are looked at", "1x1:ff0000*40 32x32:00ff00", 0xFFFF0000},
        {"a picture without pixels", "0x0/0 32x32:00ff00", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto window = app->open("class=Hostile title=icon");
        ASSERT_TRUE(window);
        ASSERT_TRUE(app->setIcon(*window, QString::fromLatin1(c.entries))) << app->lastAnswer().toStdString();
        // Needed in every round, because each round opens a new window and closes it at the end.
        ASSERT_TRUE(app->publishClientList());
        const ChannelValue reply = icon(*window);
        const ChannelValue map = listed(*window);
        // The window must stay listed whatever its icon property holds.
        ASSERT_TRUE(map.is_object());
        if (!c.centre) {
            EXPECT_EQ(reply, nullptr);
            // Without an icon the key is absent, not null.
            EXPECT_FALSE(map.contains("iconHash"));
        } else {
            ASSERT_TRUE(reply.is_object());
            // Pixel 16,16 lies outside a 1x1 or a 16x16 picture, so this also requires small
            // pictures to come back enlarged.
            EXPECT_EQ(iconImage(reply).pixel(16, 16), *c.centre);
            EXPECT_EQ(map["iconHash"], reply["hash"]);
        }
        ASSERT_TRUE(app->close(*window));
    }
}

} // namespace
