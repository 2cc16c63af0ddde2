#pragma once

#include "channels/channel_registry.h"

#include <QProcessEnvironment>
#include <QString>
#include <functional>
#include <memory>

// The permissions plug-in: answers the native end of the channel
// "app.zibdev.permissions". The screen and the input go through X, which on
// a Wayland session sees only the X clients, not the desktop; so both
// permissions are granted on an X11 session and missing on a Wayland one,
// where a request explains how to log in with an X11 session instead.
// zib-host registers it at start-up; the registry's handler owns the
// instance. Main thread only.
namespace zib::native {

// The kind of graphical session the host runs in, as its environment tells.
struct DesktopSession {
    QString sessionType;    // XDG_SESSION_TYPE
    QString waylandDisplay; // WAYLAND_DISPLAY
    QString x11Display;     // DISPLAY

    static DesktopSession from(const QProcessEnvironment& environment);

    // A Wayland session: the session says so, or a Wayland display is named
    // and no X display is.
    bool isWayland() const;
    // The whole desktop is reachable through X: an X display is named and
    // the session is not Wayland.
    bool reachableThroughX() const;
};

class PermissionsPlugin {
public:
    static inline const QString kChannelName = QStringLiteral("app.zibdev.permissions");

    // Tells the user that the desktop needs an X11 session; called for a
    // request that cannot be granted here.
    using Explainer = std::function<void()>;

    // Installs a new instance for this process's session, explaining with a
    // message box.
    static void registerWith(ChannelRegistry& registrar);
    static std::shared_ptr<PermissionsPlugin> registerWith(ChannelRegistry& registrar, DesktopSession session,
                                                           Explainer explain);

    PermissionsPlugin(DesktopSession session, Explainer explain);

    void handle(const MethodCall& call, const MethodResult& result);

    // Top-level windows of the application that stay on top lose that hint
    // and are shown again as they were, so nothing the host shows covers
    // what the user has to do next. Other windows are left alone.
    static void lowerFloatingWindows();

private:
    // Lowers the floating windows, then explains when permission (its name
    // for the log) cannot be granted in this session.
    void request(const QString& permission);

    DesktopSession _session;
    Explainer _explain;
};

// The default explainer: one message box (an open one is raised again).
void showX11SessionNeeded();

} // namespace zib::native
