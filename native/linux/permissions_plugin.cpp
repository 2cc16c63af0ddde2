/*
 * Answers permission checks and requests from the session's environment variables, without asking
 * the desktop for a grant. The session is captured at registration and kept in the instance, so
 * later changes to the environment have no effect. handle() derives one boolean from it that
 * stands for both permissions. Requests go through request(), which lowers floating windows and
 * then calls the explainer if X does not reach the desktop.
 */
#include "native/linux/permissions_plugin.h"

#include "app/core/log_service.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QWidget>

namespace zib::native {

namespace {

const QString kTitle = QStringLiteral("ZIB Host");
const QString kX11SessionNeeded = QStringLiteral(
    "Sharing this desktop needs an X11 session for now.\n\n"
    "Log in with an X11 session (for example \"GNOME on Xorg\", chosen on the login screen) to share the "
    "screen and input with your phone. Terminals work either way.");

// Transient windows whose hint is part of what they are.
bool isTransient(const QWidget& widget) {
    // Qt's window types share bits (ToolTip contains those of Popup), so the whole type is
    // compared instead of testing single flags.
    const Qt::WindowType type = widget.windowType();
    return type == Qt::Popup || type == Qt::ToolTip || type == Qt::SplashScreen;
}

} // namespace

DesktopSession DesktopSession::from(const QProcessEnvironment& environment) {
    // An unset variable and one holding just spaces both become an empty string, which the checks
    // below treat as not named.
    return {environment.value(QStringLiteral("XDG_SESSION_TYPE")).trimmed(),
            environment.value(QStringLiteral("WAYLAND_DISPLAY")).trimmed(),
            environment.value(QStringLiteral("DISPLAY")).trimmed()};
}

bool DesktopSession::isWayland() const {
    // The session type wins: "wayland" with DISPLAY ":0" counts as Wayland, since Xwayland sets
    // DISPLAY there too. The displays decide otherwise: type "tty" with WAYLAND_DISPLAY
    // "wayland-0" is Wayland while DISPLAY is empty, but not once DISPLAY is ":0".
    return sessionType.compare(QLatin1String("wayland"), Qt::CaseInsensitive) == 0 ||
           (!waylandDisplay.isEmpty() && x11Display.isEmpty());
}

bool DesktopSession::reachableThroughX() const {
    // Both conditions are needed: with none of the variables set the session is not Wayland, yet
    // there is no X display to reach either.
    return !x11Display.isEmpty() && !isWayland();
}

void PermissionsPlugin::registerWith(ChannelRegistry& registrar) {
    registerWith(registrar, DesktopSession::from(QProcessEnvironment::systemEnvironment()),
                 showX11SessionNeeded);
}

std::shared_ptr<PermissionsPlugin>
PermissionsPlugin::registerWith(ChannelRegistry& registrar, DesktopSession session, Explainer explain) {
    auto instance = std::make_shared<PermissionsPlugin>(std::move(session), std::move(explain));
    registrar.setHandler(
        kChannelName, ChannelSide::native,
        [instance](const MethodCall& call, const MethodResult& result) { instance->handle(call, result); });
    return instance;
}

PermissionsPlugin::PermissionsPlugin(DesktopSession session, Explainer explain)
    : _session(std::move(session))
    , _explain(std::move(explain)) {}

void PermissionsPlugin::handle(const MethodCall& call, const MethodResult& result) {
    const bool granted = _session.reachableThroughX();
    if (call.method == QLatin1String("checkAll")) {
        result.success({{"screenRecording", granted}, {"accessibility", granted}});
    } else if (call.method == QLatin1String("checkScreenRecording") ||
               call.method == QLatin1String("checkAccessibility")) {
        result.success(granted);
    } else if (call.method == QLatin1String("requestScreenRecording")) {
        // The reply to a request carries no value, whether or not the permission is there; the
        // caller learns the state from a check. It is sent after the explainer returns, so an
        // explainer that blocks would hold it back.
        request(QStringLiteral("Screen Recording"));
        result.success();
    } else if (call.method == QLatin1String("requestAccessibility")) {
        request(QStringLiteral("Accessibility"));
        result.success();
    } else {
        result.notImplemented();
    }
}

void PermissionsPlugin::request(const QString& permission) {
    // Done before the session is looked at, so windows are lowered for a granted permission too,
    // and before the explainer opens anything they could cover.
    lowerFloatingWindows();
    if (_session.reachableThroughX()) {
        return;
    }
    const QString session = _session.sessionType.isEmpty() ? QStringLiteral("unknown") : _session.sessionType;
    hlog(QStringLiteral("[PermissionsPlugin] ") + permission +
         QStringLiteral(" needs an X11 session (this session: ") + session +
         QStringLiteral("); explained to the user"));
    _explain();
}

void PermissionsPlugin::lowerFloatingWindows() {
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
        return; // no widgets in this process
    }
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (!widget->windowFlags().testFlag(Qt::WindowStaysOnTopHint) || isTransient(*widget)) {
            continue;
        }
        // Changing the flags hides the window; show it again if it was shown.
        const bool shown = widget->isVisible();
        widget->setWindowFlag(Qt::WindowStaysOnTopHint, false);
        if (shown) {
            widget->show();
        }
    }
}

void showX11SessionNeeded() {
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
        return;
    }
    // Closing the box deletes it and resets this pointer to null, so the next call builds a new
    // one; until then repeated requests share the open box.
    static QPointer<QMessageBox> open;
    if (!open) {
        open = new QMessageBox(QMessageBox::Information, kTitle, kX11SessionNeeded, QMessageBox::Ok);
        open->setTextFormat(Qt::PlainText);
        open->setAttribute(Qt::WA_DeleteOnClose);
    }
    open->show();
    // For a box that is already visible show() changes nothing, so raising and activating are what
    // bring it back to the user's attention.
    open->raise();
    open->activateWindow();
}

} // namespace zib::native
