// The window manager plug-in's channel logic over a fake window system:
// argument errors, window ids, the listing's rules and fractions, focusing
// with its fallback, the safe setters, icons and the streamed display.

#include "channels/method_channel.h"
#include "native/linux/window_manager.h"
#include "tests/app/core/log_tail.h"
#include "tests/native/linux/fake_window_system.h"
#include "tests/support/async_test.h"

#include <QCryptographicHash>
#include <QImage>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <thread>

using namespace zib;
using namespace zibtest;
using zib::native::WindowManager;

namespace {

const QString kLogSource = QStringLiteral("WindowManager");
// Windows belong to this process unless a test says otherwise; 200 and 300 stand for other
// applications, and 0 for an unknown owner.
constexpr ProcessId kOwner = 100;
// The side display begins at x 1920, exactly where the main one ends, so a window's x alone tells
// which of the two it is on.
constexpr ScreenRect kMainDisplay{0, 0, 1920, 1080};
constexpr ScreenRect kSideDisplay{1920, 0, 1280, 1024};

// The process id is kept beside the client data, not in it. The flags a test doesn't touch, such
// as managed, minimised and resizable, keep the fake's defaults.
FakeWindow window(WindowNumber number, std::string appName, std::string title, ScreenRect bounds,
                  ProcessId pid = kOwner) {
    FakeWindow fake;
    fake.client.number = number;
    fake.client.appName = std::move(appName);
    fake.client.title = std::move(title);
    fake.client.bounds = bounds;
    fake.pid = pid;
    return fake;
}

// Yields exactly width times height pixels. An icon with fewer pixels than its size promises has
// to be built by hand, as the icon test does.
IconPixels solidIcon(int width, int height, std::uint32_t argb) {
    return {width, height, std::vector<std::uint32_t>(static_cast<std::size_t>(width * height), argb)};
}

class WindowManagerTest : public ::testing::Test {
protected:
    // The displays are set before the plug-in is registered. Display 1 comes first, and it is the
    // one the plug-in streams until a test sets another.
    WindowManagerTest() {
        ChannelRegistry::shared().clear();
        desktop->displays = {{1, kMainDisplay}, {2, kSideDisplay}};
        registerPlugin();
    }
    // The pause callback holds a pointer to this fixture, so the plug-in must be gone and the
    // events it left must have run before the members are destroyed.
    ~WindowManagerTest() override {
        ChannelRegistry::shared().clear();
        drainEvents();
    }

    // The factory may build a new window system, but it hands over the same FakeDesktop, so what a
    // test arranges is what the plug-in sees, and its requests come back to the test. Pauses are
    // replaced by recordPause.
    void registerPlugin() {
        WindowManager::registerWith(
            ChannelRegistry::shared(),
            [desktop = desktop] { return std::make_unique<FakeWindowSystem>(desktop); },
            [this](std::chrono::milliseconds pause) { return recordPause(pause); });
    }

    // Notes the length of the pause and returns at once, so no test really waits. When pauseGate
    // is set, the coroutine stays suspended here until the test completes the gate.
    QCoro::Task<void> recordPause(std::chrono::milliseconds pause) {
        pauses.push_back(static_cast<int>(pause.count()));
        if (pauseGate) {
            co_await pauseGate->future();
        }
    }

    Future<ChannelValue> start(const char* method, ChannelValue arguments = nullptr) {
        const MethodChannel channel(WindowManager::kChannelName);
        return spawn(channel.invokeMethod(QString::fromLatin1(method), std::move(arguments)));
    }
    ChannelValue call(const char* method, ChannelValue arguments = nullptr) {
        return await(start(method, std::move(arguments)));
    }
    // Takes the desktop's lock because listings read the windows on the plug-in's own thread.
    void add(FakeWindow fake) {
        std::lock_guard lock(desktop->mutex);
        desktop->windows.push_back(std::move(fake));
    }
    QStringList logged() const { return log.messages(kLogSource); }

    std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
    std::vector<int> pauses;
    // Empty means that pauses end at once. A test sets it to hold the plug-in in the middle of a
    // pause.
    std::optional<Completer<void>> pauseGate;
    LogTail log;
};

// Arguments

TEST_F(WindowManagerTest, RefusesMissingOrMistypedArguments) {
    struct Case {
        const char* method;
        ChannelValue arguments;
        const char* message;
    };
    // A complete and valid request. The two helpers below copy it and spoil one key, so each
    // refusal has a single cause.
    const ChannelValue bounds = {{"id", "7"}, {"x", 0.0}, {"y", 0.0}, {"width", 0.5}, {"height", 1.0}};
    const auto without = [&](const char* key) {
        ChannelValue changed = bounds;
        changed.erase(key);
        return changed;
    };
    const auto with = [&](const char* key, ChannelValue value) {
        ChannelValue changed = bounds;
        changed[key] = std::move(value);
        return changed;
    };
    const char* const focus = "focusWindow requires id";
    const char* const place = "setWindowBounds requires id, x, y, width, height";
    const char* const icon = "getWindowIcon requires id";
    const char* const display = "setStreamingDisplayId requires displayId";
    // Number types matter in both directions: x as the integer 0 is refused because fractions must
    // be floating point, and displayId as 2.0 is refused because ids must be integers. 1 shifted
    // by 32 is 4294967296, one above the largest 32-bit id.
    const Case cases[] = {
        {"focusWindow", nullptr, focus},
        {"focusWindow", ChannelValue::object(), focus},
        {"focusWindow", {{"id", 7}}, focus},
        {"focusWindow", ChannelValue::array({"7"}), focus},
        {"setWindowBounds", without("id"), place},
        {"setWindowBounds", without("height"), place},
        {"setWindowBounds", with("id", 7), place},
        {"setWindowBounds", with("x", 0), place},
        {"setWindowBounds", with("width", "0.5"), place},
        {"getWindowIcon", nullptr, icon},
        {"getWindowIcon", {{"id", nullptr}}, icon},
        {"setStreamingDisplayId", nullptr, display},
        {"setStreamingDisplayId", {{"displayId", "2"}}, display},
        {"setStreamingDisplayId", {{"displayId", 2.0}}, display},
        {"setStreamingDisplayId", {{"displayId", -1}}, display},
        {"setStreamingDisplayId", {{"displayId", std::uint64_t{1} << 32}}, display},
        {"setStreamingDisplayId", {{"displayId", std::numeric_limits<std::int64_t>::min()}}, display},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.arguments.dump());
        // Written out instead of EXPECT_THROW because the code, message and details of the error
        // are checked as well.
        try {
            call(c.method, c.arguments);
            ADD_FAILURE() << "no error";
        } catch (const PlatformException& error) {
            EXPECT_EQ(error.code, "INVALID_ARGS");
            EXPECT_EQ(error.message, QString::fromLatin1(c.message));
            EXPECT_TRUE(error.details.is_null());
        }
    }
    // Arguments are checked first: no refused call may have reached the window system or written
    // to the log.
    EXPECT_TRUE(desktop->takeRequests().empty());
    EXPECT_EQ(logged(), QStringList());
}

TEST_F(WindowManagerTest, AnswersOtherMethodsAsNotImplemented) {
    EXPECT_THROW(call("getWindow", {{"id", "7"}}), MethodNotImplementedException);
}

TEST_F(WindowManagerTest, TakesOnlyUnsigned32BitDecimalWindowIds) {
    // Signs, spaces, a hex prefix and a decimal point are all refused, which a lenient number
    // parser would let through. 4294967296 is the first value that no longer fits in 32 bits.
    const char* const malformed[] = {"abc", "", "-1", "+7", " 7", "7 ", "0x7", "7.0", "4294967296"};
    for (const char* id : malformed) {
        SCOPED_TRACE(id);
        // Starts the log afresh, so that the lines counted below belong to this id alone. Three
        // calls leave two lines.
        log = LogTail();
        const ChannelValue place = {{"id", id}, {"x", 0.0}, {"y", 0.0}, {"width", 0.5}, {"height", 1.0}};
        EXPECT_EQ(call("focusWindow", {{"id", id}}), false);
        EXPECT_EQ(call("setWindowBounds", place), false);
        EXPECT_EQ(call("getWindowIcon", {{"id", id}}), nullptr);
        const QString line = QStringLiteral("Invalid window ID format: ") + QString::fromLatin1(id);
        EXPECT_EQ(logged(), QStringList({line, line}));
    }
    // The largest id is well-formed: it names no window.
    log = LogTail();
    EXPECT_EQ(call("focusWindow", {{"id", "4294967295"}}), false);
    EXPECT_EQ(call("getWindowIcon", {{"id", "4294967295"}}), nullptr);
    EXPECT_EQ(logged(), QStringList({"Could not find PID for window ID: 4294967295"}));
}

// The streamed display

TEST_F(WindowManagerTest, StartsOnTheFirstDisplayAndStoresEvery32BitId) {
    // At the left edge of the side display, with half its size: 640 of 1280 and 512 of 1024. Once
    // display 2 is streamed the bounds become 0, 0, 0.5 and 0.5, which shows that they are
    // measured from that display's corner.
    add(window(7, "Editor", "notes", {1920, 0, 640, 512}));
    // Asks for a new listing on each use, so it reflects the display stored at that moment.
    const auto firstWindow = [&] { return call("getWindows")["windows"][0]; };
    EXPECT_EQ(firstWindow()["isOnStreamingDisplay"], false);

    EXPECT_EQ(call("setStreamingDisplayId", {{"displayId", 2}}), nullptr);
    EXPECT_EQ(firstWindow()["isOnStreamingDisplay"], true);
    EXPECT_EQ(firstWindow()["bounds"],
              ChannelValue({{"x", 0.0}, {"y", 0.0}, {"width", 0.5}, {"height", 0.5}}));

    // Refused ids leave the stored one alone.
    EXPECT_THROW(call("setStreamingDisplayId", {{"displayId", -2}}), PlatformException);
    EXPECT_EQ(firstWindow()["isOnStreamingDisplay"], true);

    // No display has the id 0 or 4294967295. The setter takes them all the same, since only the
    // range is checked and not whether the display exists.
    EXPECT_EQ(call("setStreamingDisplayId", {{"displayId", 0}}), nullptr);
    EXPECT_EQ(call("setStreamingDisplayId", {{"displayId", std::uint64_t{4294967295}}}), nullptr);
    EXPECT_EQ(logged(), QStringList({"Streaming display set to: 2", "Streaming display set to: 0",
                                     "Streaming display set to: 4294967295"}));
}

// Listing

TEST_F(WindowManagerTest, ListsOrdinaryApplicationWindowsByApplicationAndTitle) {
    const ScreenRect area{100, 100, 400, 300};
    add(window(1, "Zed", "main", area));
    add(window(2, "Alpha", "second", area));
    add(window(3, "Alpha", "first", area));
    // Has no title, so it is listed under its application's name.
    add(window(4, "Beta", "", area));
    add(window(5, "Alpha", "first", area)); // the same key as 3: stays after it
    // The smallest size listed is 100 by 100; the next two windows miss it by one pixel in one
    // direction each.
    add(window(6, "Gamma", "exactly minimum", {0, 0, 100, 100}));
    add(window(20, "Narrow", "99 wide", {0, 0, 99, 400}));
    add(window(21, "Low", "99 high", {0, 0, 400, 99}));
    add(window(22, "", "no application name", area));
    auto noFrame = window(23, "Frameless", "no frame", area);
    noFrame.client.bounds.reset();
    add(noFrame);
    auto skipped = window(24, "Tool", "not on the taskbar", area);
    skipped.client.skipTaskbar = true;
    add(skipped);
    // These share the name and size of windows that are listed, so the kind alone must keep them
    // out. Adding the kind to 30 gives each its own id.
    for (const WindowKind kind :
         {WindowKind::dialog, WindowKind::utility, WindowKind::dock, WindowKind::desktop, WindowKind::toolbar,
          WindowKind::menu, WindowKind::splash, WindowKind::popupMenu, WindowKind::notification}) {
        auto special = window(30 + static_cast<WindowNumber>(kind), "Alpha", "special", area);
        special.client.kind = kind;
        add(special);
    }
    auto unmanaged = window(50, "Alpha", "not managed", area);
    unmanaged.managed = false;
    add(unmanaged);

    const ChannelValue reply = call("getWindows");
    std::vector<std::string> listed;
    for (const ChannelValue& map : reply["windows"]) {
        // Joins id, name and title into one string, so that a single comparison checks the choice
        // of windows, their order and the replaced title.
        listed.push_back(map["id"].get<std::string>() + " " + map["appName"].get<std::string>() + "/" +
                         map["title"].get<std::string>());
    }
    EXPECT_EQ(listed, (std::vector<std::string>{"3 Alpha/first", "5 Alpha/first", "2 Alpha/second",
                                                "4 Beta/Beta", "6 Gamma/exactly minimum", "1 Zed/main"}));
    EXPECT_EQ(reply["focusedWindowId"], nullptr);
}

TEST_F(WindowManagerTest, ListsFramesAsFractionsOfTheStreamedDisplay) {
    // On the streamed 1920 by 1080 display 480 becomes 0.25, 270 becomes 0.25, and 960 by 540
    // becomes 0.5 by 0.5. Fractions are not limited to 0 to 1: window 8 starts at 2240 / 1920,
    // about 1.17, and window 9 has negative ones. A window that is off every display counts as
    // being on the streamed one.
    add(window(7, "Editor", "on the main display", {480, 270, 960, 540}));
    add(window(8, "Editor", "on the side display", {2240, 256, 640, 512}));
    add(window(9, "Editor", "off every display", {-900, -900, 400, 400}));
    auto withIcon = window(10, "Viewer", "with an icon", {0, 0, 1920, 1080});
    withIcon.icon = solidIcon(16, 16, 0xFF336699);
    add(withIcon);
    desktop->active = 8;

    const ChannelValue reply = call("getWindows");
    ASSERT_EQ(reply["windows"].size(), 4u);
    // In listing order, by application and then title, so window 9 comes before 7 and 8. The
    // window with the icon is checked separately below, because its hash is not known in advance.
    const ChannelValue expected = {
        {{"id", "9"},
         {"title", "off every display"},
         {"appName", "Editor"},
         {"isOnStreamingDisplay", true},
         {"bounds",
          {{"x", -900.0 / 1920}, {"y", -900.0 / 1080}, {"width", 400.0 / 1920}, {"height", 400.0 / 1080}}}},
        {{"id", "7"},
         {"title", "on the main display"},
         {"appName", "Editor"},
         {"isOnStreamingDisplay", true},
         {"bounds", {{"x", 0.25}, {"y", 0.25}, {"width", 0.5}, {"height", 0.5}}}},
        {{"id", "8"},
         {"title", "on the side display"},
         {"appName", "Editor"},
         {"isOnStreamingDisplay", false},
         {"bounds",
          {{"x", 2240.0 / 1920}, {"y", 256.0 / 1080}, {"width", 640.0 / 1920}, {"height", 512.0 / 1080}}}},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(reply["windows"][i], expected[i]);
        // Equality alone may not tell an integer 0 from 0.0, so the type is checked as well; whole
        // values must still be sent as floating point.
        for (const char* key : {"x", "y", "width", "height"}) {
            EXPECT_TRUE(reply["windows"][i]["bounds"][key].is_number_float()) << key;
        }
    }
    const ChannelValue& viewer = reply["windows"][3];
    EXPECT_EQ(viewer["bounds"], ChannelValue({{"x", 0.0}, {"y", 0.0}, {"width", 1.0}, {"height", 1.0}}));
    // The listing carries only the hash. It must match the one getWindowIcon gives, so that a
    // client can tell whether it already has the picture.
    EXPECT_EQ(viewer["iconHash"], call("getWindowIcon", {{"id", "10"}})["hash"]);
    EXPECT_EQ(reply["focusedWindowId"], "8");

    // A streamed display that is gone has no size: every fraction is 0.
    call("setStreamingDisplayId", {{"displayId", 99}});
    // Index 2 is window 8, the one on the side display. A missing display must give zeros and not
    // a division by zero.
    const ChannelValue lost = call("getWindows")["windows"][2];
    EXPECT_EQ(lost["bounds"], ChannelValue({{"x", 0.0}, {"y", 0.0}, {"width", 0.0}, {"height", 0.0}}));
    EXPECT_EQ(lost["isOnStreamingDisplay"], false);
}

// Listings run on the plug-in's own thread: the plug-in may go away with one
// under way and others queued, and each of them is still answered, with the
// windows or with nothing. (Going away waits for the listing under way,
// which a helper lets finish.)
TEST_F(WindowManagerTest, AnswersEveryListingWhenThePluginGoesAway) {
    add(window(7, "Editor", "notes", {0, 0, 400, 300}));
    const ChannelValue empty = {{"windows", ChannelValue::array()}, {"focusedWindowId", nullptr}};
    // Whether a queued listing still runs or is dropped depends on timing, so the race is repeated
    // with a new gate and a new plug-in in each round.
    constexpr int kRounds = 20;
    constexpr int kListings = 4;
    for (int round = 0; round < kRounds; ++round) {
        std::promise<void> gate;
        // The listing under way waits for this future, which keeps the plug-in's thread busy while
        // the other requests queue up.
        desktop->listingGate = gate.get_future().share();
        desktop->listings = 0;
        std::vector<Future<ChannelValue>> replies;
        for (int i = 0; i < kListings; ++i) {
            replies.push_back(start("getWindows"));
        }
        // The first listing is under way and the others wait behind it.
        ASSERT_TRUE(waitUntil([&] { return desktop->listings == 1; }));
        std::atomic<bool> goingAway = false;
        // Clearing the registry blocks this thread until the running listing ends, and that
        // listing waits for the gate. The gate must therefore be opened by another thread, or the
        // two would wait for each other forever.
        std::thread opener([&] {
            while (!goingAway) {
                std::this_thread::yield();
            }
            gate.set_value();
        });
        // Raised just before the clearing starts, so the gate opens at about the moment the
        // plug-in is going away.
        goingAway = true;
        ChannelRegistry::shared().clear();
        // The helper uses the gate and the flag, both local to this round, so it has to end before
        // they do.
        opener.join();
        for (const Future<ChannelValue>& reply : replies) {
            const ChannelValue windows = await(reply);
            // Either answer is right: the listing ran and found the one window, or it was dropped
            // and answered with nothing.
            EXPECT_TRUE(windows == empty || windows["windows"].size() == 1u) << windows.dump();
        }
        // The old gate is removed and a plug-in registered again, as the next round starts from a
        // working one.
        desktop->listingGate = {};
        registerPlugin();
    }
}

TEST_F(WindowManagerTest, ListsNothingWithoutAReachableDisplay) {
    add(window(7, "Editor", "notes", {0, 0, 400, 300}));
    desktop->reachable = false;
    EXPECT_EQ(call("getWindows"),
              ChannelValue({{"windows", ChannelValue::array()}, {"focusedWindowId", nullptr}}));
    EXPECT_EQ(call("checkAccessibility"), false);
    EXPECT_EQ(call("requestAccessibility"), nullptr);
    EXPECT_EQ(logged(), QStringList({"Accessibility permissions not granted",
                                     "Accessibility permissions not granted, returning empty list",
                                     "Accessibility permissions not granted"}));

    // The same plug-in recovers once the display can be reached: the state is asked for on each
    // call and not remembered.
    desktop->reachable = true;
    EXPECT_EQ(call("checkAccessibility"), true);
    EXPECT_EQ(call("getWindows")["windows"].size(), 1u);
}

// Focusing

TEST_F(WindowManagerTest, FocusBringsTheWindowToTheStreamedDisplayRaisesAndActivatesIt) {
    struct Case {
        const char* name;
        std::function<void(FakeDesktop&, FakeWindow&)> arrange;
        std::vector<std::string> requests;
        QStringList logged;
    };
    // Centring a 400 by 300 window on the main display gives (1920 - 400) / 2 = 760 and (1080 -
    // 300) / 2 = 390. For the window 40000 wide it gives x = -19040, which is beyond the limits,
    // so no move is requested at all. A failed move is logged but does not stop the focusing, and
    // with the streamed display gone no move is tried or logged.
    const Case cases[] = {
        {"in the background",
         [](FakeDesktop& d, FakeWindow&) { d.active = 8; },
         {"raise 7", "activate 7"},
         {}},
        {"already active", [](FakeDesktop& d, FakeWindow&) { d.active = 7; }, {"raise 7"}, {}},
        {"minimised",
         [](FakeDesktop&, FakeWindow& w) { w.minimised = true; },
         {"unminimise 7", "raise 7", "activate 7"},
         {}},
        {"on the side display, centred onto the streamed one",
         [](FakeDesktop&, FakeWindow& w) {
             w.client.bounds = ScreenRect{2000, 100, 400, 300};
         },
         {"move 7 760,390", "raise 7", "activate 7"},
         {"Moved window to streaming display (centered)"}},
        {"too large to centre within the limits",
         [](FakeDesktop&, FakeWindow& w) {
             w.client.bounds = ScreenRect{-17440, 100, 40000, 300};
         },
         {"raise 7", "activate 7"},
         {"Failed to move window to streaming display"}},
        {"refusing to move",
         [](FakeDesktop& d, FakeWindow& w) {
             w.client.bounds = ScreenRect{2000, 100, 400, 300};
             d.moveWorks = false;
         },
         {"move 7 760,390", "raise 7", "activate 7"},
         {"Failed to move window to streaming display"}},
        {"on a display while the streamed one is gone",
         [](FakeDesktop& d, FakeWindow& w) {
             w.client.bounds = ScreenRect{2000, 100, 400, 300};
             d.displays = {{2, kSideDisplay}};
         },
         {"raise 7", "activate 7"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(desktop->mutex);
            // The windows, displays, active window and move switch are set anew for each case, so
            // no case inherits what an earlier one arranged. Window 8 belongs to another process,
            // which gives the cases something else to have in front.
            desktop->windows = {window(7, "Editor", "notes", {100, 100, 400, 300}),
                                window(8, "Mail", "inbox", {100, 100, 400, 300}, 200)};
            desktop->displays = {{1, kMainDisplay}, {2, kSideDisplay}};
            desktop->active.reset();
            desktop->moveWorks = true;
            c.arrange(*desktop, desktop->windows.front());
        }
        // Discards the requests of the previous case, so the exact comparison below sees only
        // those of this call.
        desktop->takeRequests();
        log = LogTail();
        EXPECT_EQ(call("focusWindow", {{"id", "7"}}), true);
        EXPECT_EQ(desktop->takeRequests(), c.requests);
        EXPECT_EQ(logged(), c.logged);
        // Pauses belong to the fallback; when raising works the call goes through without one.
        EXPECT_TRUE(pauses.empty());
    }
}

TEST_F(WindowManagerTest, FocusActivatesTheApplicationStepByStepWhenRaisingFails) {
    struct Case {
        const char* name;
        std::function<void(FakeDesktop&)> arrange;
        std::vector<std::string> requests;
        std::vector<int> pauses;
        bool focused;
    };
    // A failed raise is followed by activation and a pause of 150 ms, and the answer then depends
    // on whether activation took effect. When window 7 is not managed, window 9 of the same
    // process is activated in its place. If that one is minimised, it is restored and activated a
    // second time; the pauses of 150, 80 and 150 add up to 380 ms, none of it really waited.
    const Case cases[] = {
        {"activated at once", [](FakeDesktop&) {}, {"raise 7", "activate 7"}, {150}, true},
        {"minimised behind the focused window's back",
         [](FakeDesktop& d) { d.find(7)->minimised = true; },
         {"unminimise 7", "raise 7", "activate 7"},
         {150},
         true},
        {"ignored by the window manager",
         [](FakeDesktop& d) { d.activationWorks = false; },
         {"raise 7", "activate 7"},
         {150},
         false},
        {"the window is not managed: its application's top window is activated",
         [](FakeDesktop& d) { d.find(7)->managed = false; },
         {"activate 9"},
         {150},
         true},
        {"the application's top window stays minimised until restored",
         [](FakeDesktop& d) {
             d.find(7)->managed = false;
             d.find(9)->minimised = true;
         },
         {"activate 9", "unminimise 9", "activate 9"},
         {150, 80, 150},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(desktop->mutex);
            // Windows 9 and 7 share an owner and window 8 does not, so activating 8 would be a
            // mistake. It starts as the active one, so the focus has to change for the call to
            // succeed.
            desktop->windows = {window(9, "Editor", "other", {100, 100, 400, 300}),
                                window(7, "Editor", "notes", {100, 100, 400, 300}),
                                window(8, "Mail", "inbox", {100, 100, 400, 300}, 200)};
            desktop->active = 8;
            desktop->raiseWorks = false;
            desktop->activationWorks = true;
            c.arrange(*desktop);
        }
        desktop->takeRequests();
        // Cleared for each case because, unlike in the test above, each one records pauses.
        pauses.clear();
        EXPECT_EQ(call("focusWindow", {{"id", "7"}}), c.focused);
        EXPECT_EQ(desktop->takeRequests(), c.requests);
        EXPECT_EQ(pauses, c.pauses);
    }
}

TEST_F(WindowManagerTest, FocusNeedsAnOwnerWithManagedWindows) {
    // The two failures differ: process id 0 means that the window has no known owner, while
    // process 300 is known but its only window is not managed. Neither gets as far as a request.
    add(window(7, "Editor", "notes", {100, 100, 400, 300}, 0));
    auto unmanaged = window(8, "Editor", "notes", {100, 100, 400, 300}, 300);
    unmanaged.managed = false;
    add(unmanaged);
    EXPECT_EQ(call("focusWindow", {{"id", "7"}}), false);
    EXPECT_EQ(call("focusWindow", {{"id", "8"}}), false);
    EXPECT_EQ(logged(), QStringList({"Could not find PID for window ID: 7", "App with PID 300 not found"}));
    EXPECT_TRUE(desktop->takeRequests().empty());
}

TEST_F(WindowManagerTest, FocusPausesWithoutHoldingUpOtherCalls) {
    add(window(7, "Editor", "notes", {100, 100, 400, 300}));
    desktop->raiseWorks = false;
    // Set before the call starts, or the pause could be over before the test looks.
    pauseGate.emplace();
    const Future<ChannelValue> focusing = start("focusWindow", {{"id", "7"}});
    // From here on the focus call is known to be suspended inside its pause, so the answers below
    // prove that other calls are served meanwhile.
    ASSERT_TRUE(waitUntil([&] { return !pauses.empty(); }));

    EXPECT_EQ(call("setStreamingDisplayId", {{"displayId", 2}}), nullptr);
    EXPECT_EQ(call("getWindows")["windows"].size(), 1u);
    EXPECT_FALSE(focusing.isCompleted());

    // Lets the suspended call go on; it must still finish with success although other calls ran in
    // between.
    pauseGate->complete();
    EXPECT_EQ(await(focusing), true);
}

// Moving and resizing

TEST_F(WindowManagerTest, SetWindowBoundsPlacesTheFrameOnTheStreamedDisplay) {
    add(window(7, "Editor", "notes", {100, 100, 400, 300}));
    call("setStreamingDisplayId", {{"displayId", 2}});
    desktop->takeRequests();
    // The side display is 1280 by 1024 and starts at x 1920, so the frame is 640 by 1024 at 1920 +
    // 0.5 * 1280 = 2560. The expected requests set the size twice before the position.
    EXPECT_EQ(call("setWindowBounds", {{"id", "7"}, {"x", 0.5}, {"y", 0.0}, {"width", 0.5}, {"height", 1.0}}),
              true);
    EXPECT_EQ(desktop->takeRequests(), (std::vector<std::string>{"raise 7", "resize 7 640x1024",
                                                                 "resize 7 640x1024", "move 7 2560,0"}));
}

// On a display of 1000 x 1000 pixels a fraction of 10 is 10000 pixels.
TEST_F(WindowManagerTest, SetWindowBoundsRefusesFramesBeyondTheSafeLimits) {
    struct Case {
        const char* name;
        double x, y, width, height;
        bool resizable;
        bool placed;
        std::vector<std::string> requests;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    // Size and position are judged apart: a refused size still lets the window move, and a refused
    // position still lets it be resized, but the answer is true only when both were done. 10 gives
    // 10000 pixels and is taken, while 10.001 gives 10001 and is not. 0.0001 gives a tenth of a
    // pixel and is raised to 1, whereas exactly 0 is refused.
    const Case cases[] = {
        {"a width of 0 pixels", 0, 0, 0, 1, true, false, {"raise 7", "move 7 0,0"}},
        {"a negative height", 0, 0, 0.5, -0.1, true, false, {"raise 7", "move 7 0,0"}},
        {"a side of 10000 pixels",
         0,
         0,
         10,
         0.5,
         true,
         true,
         {"raise 7", "resize 7 10000x500", "resize 7 10000x500", "move 7 0,0"}},
        {"a side of more than 10000 pixels", 0, 0, 10.001, 0.5, true, false, {"raise 7", "move 7 0,0"}},
        {"a side below one pixel",
         0,
         0,
         0.0001,
         0.5,
         true,
         true,
         {"raise 7", "resize 7 1x500", "resize 7 1x500", "move 7 0,0"}},
        {"a position of -10000",
         -10,
         0,
         0.5,
         0.5,
         true,
         true,
         {"raise 7", "resize 7 500x500", "resize 7 500x500", "move 7 -10000,0"}},
        {"a position beyond -10000",
         -10.001,
         0,
         0.5,
         0.5,
         true,
         false,
         {"raise 7", "resize 7 500x500", "resize 7 500x500"}},
        {"a position beyond 10000",
         0,
         10.001,
         0.5,
         0.5,
         true,
         false,
         {"raise 7", "resize 7 500x500", "resize 7 500x500"}},
        {"a position that is no number",
         nan,
         0,
         0.5,
         0.5,
         true,
         false,
         {"raise 7", "resize 7 500x500", "resize 7 500x500"}},
        {"an infinite size", 0, 0, infinity, 0.5, true, false, {"raise 7", "move 7 0,0"}},
        {"a window of fixed size", 0, 0, 0.5, 0.5, false, false, {"raise 7", "move 7 0,0"}},
    };
    // Its corner is at 0, 0, so the expected positions are simply the fractions times 1000.
    desktop->displays.push_back({3, {0, 0, 1000, 1000}});
    call("setStreamingDisplayId", {{"displayId", 3}});
    add(window(7, "Editor", "notes", {100, 100, 400, 300}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same window serves each case, so the flag is set every time and not only for the
        // window of fixed size.
        desktop->find(7)->resizable = c.resizable;
        desktop->takeRequests();
        EXPECT_EQ(call("setWindowBounds",
                       {{"id", "7"}, {"x", c.x}, {"y", c.y}, {"width", c.width}, {"height", c.height}}),
                  c.placed);
        EXPECT_EQ(desktop->takeRequests(), c.requests);
    }
}

TEST_F(WindowManagerTest, SetWindowBoundsNeedsTheStreamedDisplayAndAManagedWindow) {
    auto unmanaged = window(8, "Editor", "notes", {100, 100, 400, 300});
    unmanaged.managed = false;
    add(unmanaged);
    add(window(7, "Editor", "notes", {100, 100, 400, 300}));
    const auto place = [&](const char* id) {
        return call("setWindowBounds", {{"id", id}, {"x", 0.0}, {"y", 0.0}, {"width", 0.5}, {"height", 1.0}});
    };
    // Fails without a log line, since the only warning expected below comes from the missing
    // display.
    EXPECT_EQ(place("8"), false);
    call("setStreamingDisplayId", {{"displayId", 99}});
    // A display that is gone has a frame of zeros. The call stops there, before the window is
    // raised, so window 7 gets no request although it is managed.
    EXPECT_EQ(place("7"), false);
    EXPECT_TRUE(desktop->takeRequests().empty());
    EXPECT_EQ(logged(), QStringList({"Streaming display set to: 99",
                                     "Invalid screen frame dimensions: (0.0, 0.0, 0.0, 0.0)"}));
}

// Icons

TEST_F(WindowManagerTest, RendersTheIconAsA32PixelPngNamedByItsHash) {
    auto withIcon = window(7, "Editor", "notes", {100, 100, 400, 300});
    withIcon.icon = solidIcon(48, 24, 0x80FF0000);
    add(withIcon);
    add(window(8, "Editor", "no icon", {100, 100, 400, 300}));
    auto lying = window(9, "Editor", "short icon", {100, 100, 400, 300});
    // Claims 64 by 64, which needs 4096 pixels, but carries only 4032. It must be treated as no
    // icon, because drawing it would read past the end.
    lying.icon = IconPixels{64, 64, std::vector<std::uint32_t>(64 * 63, 0xFFFFFFFF)};
    add(lying);
    auto orphan = window(10, "Editor", "unmanaged", {100, 100, 400, 300}, 300);
    orphan.icon = solidIcon(16, 16, 0xFF00FF00);
    // Has a proper icon, so being unmanaged is the only reason for it to get none.
    orphan.managed = false;
    add(orphan);

    const ChannelValue icon = call("getWindowIcon", {{"id", "7"}});
    ASSERT_TRUE(icon.is_object());
    // With this option bad base64 gives an empty result instead of skipping characters, so damaged
    // data cannot slip through to the hash comparison.
    const QByteArray png = QByteArray::fromBase64(QByteArray::fromStdString(icon["data"].get<std::string>()),
                                                  QByteArray::AbortOnBase64DecodingErrors);
    // The hash covers the PNG bytes as sent, not the pixels, so a client can compute it from the
    // data it received.
    EXPECT_EQ(icon["hash"].get<std::string>(),
              QCryptographicHash::hash(png, QCryptographicHash::Sha256).toHex().toStdString());
    QImage image;
    ASSERT_TRUE(image.loadFromData(png, "PNG"));
    EXPECT_EQ(image.size(), QSize(32, 32));
    // The centre is covered whether the 48 by 24 icon is stretched or fitted into the square. The
    // value shows that scaling and encoding keep the half-transparent alpha.
    EXPECT_EQ(image.pixel(16, 16), 0x80FF0000u);
    // Rendering must be repeatable: a hash that changed between calls would be of no use for
    // recognising an icon.
    EXPECT_EQ(call("getWindowIcon", {{"id", "7"}}), icon);

    EXPECT_EQ(call("getWindowIcon", {{"id", "8"}}), nullptr);
    EXPECT_EQ(call("getWindowIcon", {{"id", "9"}}), nullptr);
    EXPECT_EQ(call("getWindowIcon", {{"id", "10"}}), nullptr);
    // Sorted by title this gives "no icon", "notes" and "short icon", so only index 1 has a hash.
    // Window 10 is not managed and is missing from the list.
    const ChannelValue windows = call("getWindows")["windows"];
    EXPECT_FALSE(windows[0].contains("iconHash"));
    EXPECT_EQ(windows[1]["iconHash"], icon["hash"]);
    EXPECT_FALSE(windows[2].contains("iconHash"));
    EXPECT_EQ(logged(), QStringList());
}

} // namespace
