// The display wake plug-in on its real back ends: a private Xvfb (which has
// the X screen saver extension but no DPMS) and the test's own session bus
// (dbus-run-session) with a fake screen saver service. No logind answers on
// that bus, so the logind lock is skipped.

#include "channels/method_channel.h"
#include "native/linux/display_wake_plugin.h"
#include "native/linux/screen_capture_switches.h"
#include "native/linux/xcb_reply.h"
#include "tests/app/core/log_tail.h"
#include "tests/support/async_test.h"
#include "tests/support/fake_screen_saver.h"
#include "tests/support/x_server.h"

#include <gtest/gtest.h>
#include <xcb/screensaver.h>

using namespace zib;
using namespace zibtest;
using zib::native::DisplayWakePlugin;

namespace {

const QString kSource = QStringLiteral("DisplayWake");
// Long enough that no tick restarts the idle clock while the test watches
// the suspension alone.
constexpr std::chrono::hours kNoTick{1};
constexpr std::uint16_t kSaverTimeoutSeconds = 1;

// A client of the X server that shortens the screen saver's timeout and
// reads whether it runs.
class SaverWatcher {
public:
    explicit SaverWatcher(const QString& display)
        : _x(xcb_connect(display.toLatin1().constData(), nullptr)) {
        _root = xcb_setup_roots_iterator(xcb_get_setup(_x)).data->root;
        xcb_set_screen_saver(_x, kSaverTimeoutSeconds, 0, XCB_BLANKING_PREFERRED, XCB_EXPOSURES_ALLOWED);
        sync();
    }
    ~SaverWatcher() { xcb_disconnect(_x); }

    bool running() {
        native::XcbReply<xcb_screensaver_query_info_reply_t> info(
            xcb_screensaver_query_info_reply(_x, xcb_screensaver_query_info(_x, _root), nullptr));
        return info.get && info.get->state == XCB_SCREENSAVER_STATE_ON;
    }

private:
    void sync() { std::free(xcb_get_input_focus_reply(_x, xcb_get_input_focus(_x), nullptr)); }

    xcb_connection_t* _x;
    xcb_window_t _root = 0;
};

ChannelValue call(const char* method, ChannelValue arguments = nullptr) {
    const MethodChannel channel(DisplayWakePlugin::kChannelName);
    return await(spawn(channel.invokeMethod(QString::fromLatin1(method), std::move(arguments))));
}

class X11DisplayWakeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "run under dbus-run-session";
        ASSERT_TRUE(server.startXvfb()) << server.errorString().toStdString();
        ChannelRegistry::shared().clear();
        native::resetScreenCaptureSwitchesForTesting();
    }
    void TearDown() override {
        ChannelRegistry::shared().clear();
        plugin.reset();
        drainEvents();
    }

    void registerPlugin() {
        // logind is looked for on the test's bus, where it is not.
        const QDBusConnection bus = QDBusConnection::sessionBus();
        plugin = DisplayWakePlugin::registerWith(
            ChannelRegistry::shared(),
            DisplayWakePlugin::x11Backends(server.display().toStdString(), bus, bus), kNoTick);
    }

    XServer server;
    LogTail log;
    std::shared_ptr<DisplayWakePlugin> plugin;
};

TEST_F(X11DisplayWakeTest, HoldsTheInhibitAndTheSuspensionWhileOn) {
    ScreenSaverService service(QStringLiteral("/org/freedesktop/ScreenSaver"));
    ASSERT_TRUE(service.registered());
    registerPlugin();
    SaverWatcher saver(server.display());
    ASSERT_TRUE(waitUntil([&] { return saver.running(); })) << "the screen saver never starts here";

    // Without DPMS the displays cannot be forced on, but the reset still ends
    // the screen saver.
    EXPECT_EQ(call("wakeDisplay"), false);
    EXPECT_FALSE(saver.running());
    EXPECT_EQ(log.messages(kSource), QStringList{"Failed to wake display, error code: no DPMS extension"});

    EXPECT_EQ(call("setPreventAutoLock", true), true);
    EXPECT_EQ(service.fake.calls, QStringList{"Inhibit ZIB Host / ZIB connected remote session: prevent "
                                              "automatic idle lock"});
    // Several of the screen saver's timeouts pass without it starting.
    (void)waitUntil([] { return false; }, std::chrono::seconds(kSaverTimeoutSeconds * 3));
    EXPECT_FALSE(saver.running()) << "the X screen saver is not suspended";

    EXPECT_EQ(call("setPreventAutoLock", false), true);
    EXPECT_EQ(service.fake.calls.mid(1), QStringList{"UnInhibit 4242"});
    EXPECT_TRUE(waitUntil([&] { return saver.running(); })) << "the suspension outlived lock prevention";
    // The absent logind and the absent DPMS are skipped without a word.
    EXPECT_EQ(log.messages(kSource).size(), 1);
}

TEST_F(X11DisplayWakeTest, FindsTheServiceAtItsShortPathAndDoesWithoutIt) {
    registerPlugin();
    EXPECT_EQ(call("setPreventAutoLock", true), true); // no service at all
    EXPECT_EQ(call("setPreventAutoLock", false), true);

    ScreenSaverService service(QStringLiteral("/ScreenSaver"));
    ASSERT_TRUE(service.registered());
    EXPECT_EQ(call("setPreventAutoLock", true), true);
    EXPECT_EQ(call("setPreventAutoLock", false), true);
    EXPECT_EQ(service.fake.calls.size(), 2);
    EXPECT_EQ(service.fake.calls.value(1), QStringLiteral("UnInhibit 4242"));
    EXPECT_TRUE(log.messages(kSource).isEmpty()) << log.messages(kSource).join('\n').toStdString();
}

} // namespace

