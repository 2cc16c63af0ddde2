/*
 * Answers channel calls that wake the displays, switch or refresh the screen capture, and keep the
 * session from locking. Wake, refresh and switch calls are answered at once; lock calls go through
 * a queue of coroutines, as taking and releasing inhibitors may wait. While locking is prevented,
 * up to three inhibitors are held and a timer keeps resetting the screen saver and forcing the
 * displays on. Application quit and destruction both end in _shutDown, which gives back what is
 * held and makes later lock calls answer false.
 */
#include "native/linux/display_wake_plugin.h"

#include "app/core/log_service.h"
#include "native/linux/freedesktop_screen_saver_inhibitor.h"
#include "native/linux/logind_idle_inhibitor.h"
#include "native/linux/screen_capture_switches.h"
#include "native/linux/x11_display_power.h"
#include "native/linux/x11_screen_saver_suspension.h"

#include <QCoreApplication>
#include <optional>

namespace zib::native {

namespace {

const QString kInvalidArguments = QStringLiteral("invalid_arguments");
const QString kPreventAutoLockRequirement = QStringLiteral("setPreventAutoLock requires a boolean");

void wakeLog(const QString& message) {
    hlog(QStringLiteral("[DisplayWake] ") + message);
}

bool isDone(const PowerOutcome& outcome) {
    return outcome.status == PowerOutcome::Status::done;
}

// The methods whose argument is a map with one boolean.
struct SwitchMethod {
    QLatin1String name;
    const char* key;
    QLatin1String requirement; // the error message for anything else
    bool (*apply)(bool);
};

const SwitchMethod kSwitchMethods[] = {
    {QLatin1String("setVideoCapturePaused"), "paused",
     QLatin1String("setVideoCapturePaused requires {'paused': boolean}"), SetScreenCaptureVideoPaused},
    {QLatin1String("setSystemAudioCaptureEnabled"), "enabled",
     QLatin1String("setSystemAudioCaptureEnabled requires {'enabled': boolean}"),
     SetScreenCaptureAudioEnabled},
};

// The boolean under key; nullopt for anything but a map holding a true
// boolean there (numbers included).
std::optional<bool> booleanField(const ChannelValue& arguments, const char* key) {
    if (!arguments.is_object()) {
        return std::nullopt;
    }
    const auto found = arguments.find(key);
    if (found == arguments.end() || !found->is_boolean()) {
        return std::nullopt;
    }
    return found->get<bool>();
}

} // namespace

void DisplayWakePlugin::registerWith(ChannelRegistry& registrar, const std::string& displayName) {
    registerWith(registrar,
                 x11Backends(displayName, QDBusConnection::sessionBus(), QDBusConnection::systemBus()),
                 kActivityInterval);
}

std::shared_ptr<DisplayWakePlugin>
DisplayWakePlugin::registerWith(ChannelRegistry& registrar, Backends backends,
                                std::chrono::milliseconds activityInterval) {
    auto instance = std::make_shared<DisplayWakePlugin>(std::move(backends), activityInterval);
    registrar.setHandler(
        kChannelName, ChannelSide::native,
        [instance](const MethodCall& call, const MethodResult& result) { instance->handle(call, result); });
    if (auto* application = QCoreApplication::instance()) {
        // The event loop ends with the application: give everything back now.
        QObject::connect(application, &QCoreApplication::aboutToQuit, application,
                         [weak = std::weak_ptr(instance)] {
                             // The weak pointer keeps the connection from prolonging the plug-in's
                             // life; if the plug-in is already gone, its destructor has done the
                             // shutdown.
                             if (const auto plugin = weak.lock()) {
                                 plugin->_shutDown();
                             }
                         });
    }
    return instance;
}

// The display inhibitor talks over the session bus and the logind one over the system bus, while
// the power control and the remote inhibitor get the X display name.
DisplayWakePlugin::Backends DisplayWakePlugin::x11Backends(const std::string& displayName,
                                                           QDBusConnection sessionBus,
                                                           QDBusConnection systemBus) {
    Backends backends;
    backends.power = std::make_unique<X11DisplayPower>(displayName);
    backends.displayInhibitor = std::make_unique<FreedesktopScreenSaverInhibitor>(
        std::move(sessionBus), kApplicationName, kInhibitReason);
    backends.systemInhibitor =
        std::make_unique<LogindIdleInhibitor>(std::move(systemBus), kApplicationName, kInhibitReason);
    backends.remoteInhibitor = std::make_unique<X11ScreenSaverSuspension>(displayName);
    return backends;
}

DisplayWakePlugin::DisplayWakePlugin(Backends backends, std::chrono::milliseconds activityInterval)
    : _backends(std::move(backends)) {
    _activityTimer.setInterval(activityInterval);
    _activityTimer.setTimerType(Qt::CoarseTimer); // a few percent late is fine
    // The timer is a member and the connection ends with it, so this stays valid in the callback.
    // A failed report leaves the timer running, and the next tick tries again.
    QObject::connect(&_activityTimer, &QTimer::timeout, &_activityTimer, [this] {
        if (_preventingAutoLock && !reportRemoteActivity()) {
            wakeLog(QStringLiteral("Idle activity report failed; will retry"));
        }
    });
}

DisplayWakePlugin::~DisplayWakePlugin() {
    _shutDown();
}

void DisplayWakePlugin::handle(const MethodCall& call, const MethodResult& result) {
    if (call.method == QLatin1String("wakeDisplay")) {
        result.success(wakeDisplayIfNeeded());
        return;
    }
    if (call.method == QLatin1String("refreshVideoCapture")) {
        result.success(RefreshScreenCapture());
        return;
    }
    for (const SwitchMethod& method : kSwitchMethods) {
        if (call.method == method.name) {
            // A wrong argument is answered with an error before apply is called, so the switch
            // keeps its state.
            const std::optional<bool> value = booleanField(call.arguments, method.key);
            if (!value) {
                result.error(kInvalidArguments, method.requirement);
                return;
            }
            result.success(method.apply(*value));
            return;
        }
    }
    if (call.method == QLatin1String("setPreventAutoLock")) {
        if (!call.arguments.is_boolean()) {
            result.error(kInvalidArguments, kPreventAutoLockRequirement);
            return;
        }
        // Each call runs once the one before it has finished.
        _lockCalls.append([self = shared_from_this(), enabled = call.arguments.get<bool>(), result] {
            return _setPreventAutoLock(self, enabled, result);
        });
        return;
    }
    result.notImplemented();
}

// Takes self by value so that the coroutine frame holds its own shared_ptr: the plug-in lives
// until the reply is given, even if the channel drops its handler during a wait.
QCoro::Task<void> DisplayWakePlugin::_setPreventAutoLock(std::shared_ptr<DisplayWakePlugin> self,
                                                         bool enabled, MethodResult result) {
    // A call queued before the quit may get its turn afterwards; it must not take inhibitors that
    // the shutdown has already passed by.
    if (self->_isShutDown) {
        result.success(false);
        co_return;
    }
    const bool applied =
        enabled ? co_await self->startPreventingAutoLock() : co_await self->stopPreventingAutoLock();
    result.success(applied);
}

bool DisplayWakePlugin::wakeDisplayIfNeeded() {
    if (IsScreenCaptureVideoPaused()) {
        return true; // nobody is watching
    }
    const PowerOutcome reset = _backends.power->resetScreenSaver();
    const PowerOutcome on = _backends.power->forceOn();
    // Both steps are attempted before judging, and the first that is not done supplies the logged
    // code. A reset that is done with forceOn unavailable gives false and forceOn's code; a failed
    // reset gives false even if the displays came on.
    const PowerOutcome& first = isDone(reset) ? on : reset;
    if (isDone(first)) {
        wakeLog(QStringLiteral("Display wake triggered"));
        return true;
    }
    wakeLog(QStringLiteral("Failed to wake display, error code: ") + first.code);
    return false;
}

// Only failed counts as an error, so an inhibitor this desktop does not offer lets the caller go
// on with the others. True therefore does not prove that it is held, which is why releaseAssertion
// asks held() itself.
QCoro::Task<bool> DisplayWakePlugin::createAssertion(IdleInhibitor& inhibitor) {
    const PowerOutcome outcome = co_await inhibitor.acquire();
    if (outcome.status == PowerOutcome::Status::failed) {
        wakeLog(QStringLiteral("Failed to create ") + inhibitor.type() + QStringLiteral(", error code: ") +
                outcome.code);
        co_return false;
    }
    co_return true; // held, or not offered on this desktop
}

QCoro::Task<bool> DisplayWakePlugin::releaseAssertion(IdleInhibitor& inhibitor) {
    if (!inhibitor.held()) {
        co_return true;
    }
    const PowerOutcome outcome = co_await inhibitor.release();
    if (!isDone(outcome)) {
        wakeLog(QStringLiteral("Failed to release assertion, error code: ") + outcome.code);
        co_return false;
    }
    co_return true;
}

// Stricter on the reset than on the power: any reset outcome but done fails, while forceOn fails
// the report only with failed. Unavailable from forceOn still gives true here, unlike in
// wakeDisplayIfNeeded.
bool DisplayWakePlugin::reportRemoteActivity() {
    const PowerOutcome reset = _backends.power->resetScreenSaver();
    if (!isDone(reset)) {
        wakeLog(QStringLiteral("Failed to report remote activity, error code: ") + reset.code);
        return false;
    }
    // Displays whose power cannot be forced have no power-down to hold off.
    const PowerOutcome on = _backends.power->forceOn();
    if (on.status == PowerOutcome::Status::failed) {
        wakeLog(QStringLiteral("Failed to reset user idle clock, error code: ") + on.code);
        return false;
    }
    return true;
}

// Ends with the flag set and the timer running, or rolls back and returns false. As lock calls are
// queued, no other start or stop runs during its waits, but _shutDown can.
QCoro::Task<bool> DisplayWakePlugin::startPreventingAutoLock() {
    if (_preventingAutoLock) {
        co_return true;
    }
    // Gives back whatever an earlier failed release left held; if that fails again, nothing new is
    // taken.
    if (!co_await stopPreventingAutoLock()) {
        co_return false;
    }
    bool taken = co_await createAssertion(*_backends.displayInhibitor);
    // A failure skips the inhibitors after it; the rollback below releases those already taken.
    if (taken) {
        taken = co_await createAssertion(*_backends.systemInhibitor);
    }
    if (taken) {
        taken = co_await createAssertion(*_backends.remoteInhibitor);
    }
    // The quit handler may have run during one of the waits above, when it could release only what
    // was held at that moment.
    if (_isShutDown) {
        _shutDown(); // what was taken after the application quit goes back now
        co_return false;
    }
    if (!taken || !reportRemoteActivity()) {
        // The answer is false whether or not the rollback succeeds; an inhibitor still held is
        // tried again by the next start or stop.
        co_await stopPreventingAutoLock();
        co_return false;
    }
    _preventingAutoLock = true;
    _activityTimer.start();
    co_return true;
}

QCoro::Task<bool> DisplayWakePlugin::stopPreventingAutoLock() {
    // Flag and timer go off before the first wait, so no tick restarts the idle clock while the
    // releases are under way. They stay off even when a release fails and the answer is false.
    _preventingAutoLock = false;
    _activityTimer.stop();
    // All three are attempted, whatever the first ones answer.
    const bool remote = co_await releaseAssertion(*_backends.remoteInhibitor);
    const bool display = co_await releaseAssertion(*_backends.displayInhibitor);
    const bool system = co_await releaseAssertion(*_backends.systemInhibitor);
    co_return remote&& display&& system;
}

// Uses releaseNow because a destructor cannot suspend and a coroutine would have no event loop to
// resume it after the quit. It may run more than once, as on quit and then on destruction; the
// held() check makes later runs release only what is still held.
void DisplayWakePlugin::_shutDown() {
    _isShutDown = true;
    _preventingAutoLock = false;
    _activityTimer.stop();
    for (IdleInhibitor* inhibitor : {_backends.remoteInhibitor.get(), _backends.displayInhibitor.get(),
                                     _backends.systemInhibitor.get()}) {
        if (inhibitor->held()) {
            inhibitor->releaseNow();
        }
    }
}

} // namespace zib::native
