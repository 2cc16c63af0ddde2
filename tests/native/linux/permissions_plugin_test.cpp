// The permissions plug-in: which sessions grant the desktop, the channel's
// answers there, what a request shows, and that requests lower the host's
// floating windows.

#include "channels/method_channel.h"
#include "native/linux/permissions_plugin.h"
#include "tests/app/core/log_tail.h"
#include "tests/support/async_test.h"

#include <QWidget>
#include <gtest/gtest.h>

using namespace zib;
using namespace zibtest;
using zib::native::DesktopSession;
using zib::native::PermissionsPlugin;

namespace {

const QString kSource = QStringLiteral("PermissionsPlugin");

// The members run session type, Wayland display, X display. The Wayland session keeps ":0" on
// purpose, as Xwayland would set it, so a refusal there cannot come from a missing X display.
const DesktopSession kX11{QStringLiteral("x11"), {}, QStringLiteral(":0")};
const DesktopSession kWayland{QStringLiteral("wayland"), QStringLiteral("wayland-0"), QStringLiteral(":0")};

// The rows pin the order of precedence. A session type of "x11" or "wayland" decides by itself,
// with blanks and letter case ignored, as " Wayland " shows. Without a type, a Wayland display
// counts only if no X display is named: "wayland-1" with ":0" is X, while "wayland-0" alone is
// Wayland. Being reachable also needs an X display, so the empty row is neither Wayland nor
// reachable.
TEST(DesktopSession, OnlyAnXSessionReachesTheDesktop) {
    struct Case {
        const char* sessionType;
        const char* waylandDisplay;
        const char* x11Display;
        bool wayland;
        bool reachable;
    };
    const Case cases[] = {
        {"x11", "", ":0", false, true},
        {"", "", ":1", false, true},
        {"tty", "", ":0", false, true},
        // A nested Wayland compositor inside an X session.
        {"x11", "wayland-1", ":0", false, true},
        {"", "wayland-1", ":0", false, true},
        // Xwayland names an X display, but X sees only its own clients.
        {"wayland", "wayland-0", ":0", true, false},
        {" Wayland ", "", ":0", true, false},
        {"", "wayland-0", "", true, false},
        // No display at all.
        {"", "", "", false, false},
    };
    for (const Case& c : cases) {
        const std::pair<const char*, const char*> variables[] = {{"XDG_SESSION_TYPE", c.sessionType},
                                                                 {"WAYLAND_DISPLAY", c.waylandDisplay},
                                                                 {"DISPLAY", c.x11Display}};
        QProcessEnvironment environment;
        for (const auto& [name, value] : variables) {
            // An empty cell leaves its variable out of the environment altogether instead of
            // setting it to an empty string.
            if (*value != '\0') {
                environment.insert(QString::fromLatin1(name), QString::fromLatin1(value));
            }
        }
        const DesktopSession session = DesktopSession::from(environment);
        SCOPED_TRACE(environment.toStringList().join(' ').toStdString());
        EXPECT_EQ(session.isWayland(), c.wayland);
        EXPECT_EQ(session.reachableThroughX(), c.reachable);
    }
}

class PermissionsPluginTest : public ::testing::Test {
protected:
    // The registry is shared by the whole process, so handlers left by an earlier test would
    // answer here unless it is cleared first.
    PermissionsPluginTest() { ChannelRegistry::shared().clear(); }
    // The registered callback captures this fixture. Clearing and draining in the destructor's
    // body happens while log and explanations still exist, since members are destroyed after it.
    ~PermissionsPluginTest() override {
        ChannelRegistry::shared().clear();
        drainEvents();
    }

    // May be called again without clearing the registry: the check test installs both sessions in
    // turn and expects the answers of the later one.
    void install(const DesktopSession& session) {
        PermissionsPlugin::registerWith(ChannelRegistry::shared(), session, [this] { ++explanations; });
    }
    // Goes through the channel by name, as a client would, and blocks until the reply is in. An
    // error from the handler comes out of here as an exception, which the checkCamera case relies
    // on.
    ChannelValue call(const char* method) {
        const MethodChannel channel(PermissionsPlugin::kChannelName);
        return runAsync(channel.invokeMethod(QString::fromLatin1(method)));
    }

    LogTail log;
    int explanations = 0;
};

TEST_F(PermissionsPluginTest, ChecksAnswerGrantedOnlyOnAnXSession) {
    for (const auto& [session, granted] : {std::pair{kX11, true}, std::pair{kWayland, false}}) {
        SCOPED_TRACE(session.sessionType.toStdString());
        install(session);
        EXPECT_EQ(call("checkAll"), ChannelValue({{"screenRecording", granted}, {"accessibility", granted}}));
        EXPECT_EQ(call("checkScreenRecording"), granted);
        EXPECT_EQ(call("checkAccessibility"), granted);
    }
    // This runs against the session installed last, the Wayland one: a method the plug-in lacks is
    // an error, not a "not granted" answer.
    EXPECT_THROW(call("checkCamera"), MethodNotImplementedException);
    EXPECT_EQ(explanations, 0);
    EXPECT_TRUE(log.messages(kSource).isEmpty());
}

TEST_F(PermissionsPluginTest, RequestsOnAnXSessionShowNothing) {
    install(kX11);
    // The reply is null on both kinds of session, so a caller learns nothing about the grant from
    // a request and has to use a check for that.
    EXPECT_TRUE(call("requestScreenRecording").is_null());
    EXPECT_TRUE(call("requestAccessibility").is_null());
    EXPECT_EQ(explanations, 0);
    EXPECT_TRUE(log.messages(kSource).isEmpty());
}

TEST_F(PermissionsPluginTest, RequestsOnWaylandExplainTheX11Session) {
    install(kWayland);
    EXPECT_TRUE(call("requestScreenRecording").is_null());
    EXPECT_TRUE(call("requestAccessibility").is_null());
    // The plug-in calls back once per request and does not merge them; keeping to a single visible
    // box is left to the dialog behind the callback.
    EXPECT_EQ(explanations, 2);
    EXPECT_EQ(
        log.messages(kSource),
        (QStringList{"Screen Recording needs an X11 session (this session: wayland); explained to the user",
                     "Accessibility needs an X11 session (this session: wayland); explained to the user"}));
}

TEST_F(PermissionsPluginTest, RequestsLowerFloatingWindowsAndLeaveOthersAlone) {
    install(kX11);
    // Four top-level widgets cover the choices: a shown floating window, a hidden one, a window
    // that never floated, and a tooltip, which keeps its hint although it has the same flag.
    QWidget floating(nullptr, Qt::Window | Qt::WindowStaysOnTopHint);
    floating.show();
    QWidget hiddenFloating(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint);
    QWidget normal;
    normal.show();
    QWidget tooltip(nullptr, Qt::ToolTip | Qt::WindowStaysOnTopHint);

    for (const char* request : {"requestScreenRecording", "requestAccessibility"}) {
        SCOPED_TRACE(request);
        // The previous pass lowered this window, so it is raised again for each request. Qt hides
        // a visible widget when its window flags change, hence the show() that follows.
        floating.setWindowFlag(Qt::WindowStaysOnTopHint, true);
        floating.show();
        call(request);

        EXPECT_FALSE(floating.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        // For the same reason the plug-in has to show the window again after lowering it, and must
        // not do so for the hidden one below.
        EXPECT_TRUE(floating.isVisible());
        EXPECT_EQ(floating.windowType(), Qt::Window);
        EXPECT_FALSE(hiddenFloating.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        EXPECT_FALSE(hiddenFloating.isVisible());
        EXPECT_TRUE(normal.isVisible());
        EXPECT_TRUE(tooltip.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    }
    // A later request finds nothing more to lower; the window stays shown.
    call("requestAccessibility");
    EXPECT_FALSE(floating.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(floating.isVisible());
}

} // namespace
