/*
 * Guards each backend operation with the same steps: skip it if the plug-in is known to be
 * missing, await it, and turn an error into a log line. The public methods pass a pointer to the
 * backend method, plus a fallback where there is a result to give, to one of the two orLogged()
 * overloads. They hand over copies of the shared pointers to backend and plug-in state, which is
 * what lets a running call outlast the service.
 */
#include "app/desktop/permissions_service.h"

#include "app/core/errors.h"
#include "app/core/log_service.h"
#include "channels/channel_exceptions.h"

namespace zib {

namespace {

std::unique_ptr<PermissionsService>& sharedInstance() {
    static std::unique_ptr<PermissionsService> instance = std::make_unique<PermissionsService>();
    return instance;
}

// Logs a failed operation: a platform error with its message, anything else
// with its text.
void logFailure(const QString& operation, const std::exception_ptr& error) {
    // Filled by whichever catch clause fits, so both kinds of error end in one log line such as
    // "checkAll failed: " and the text.
    QString text;
    try {
        std::rethrow_exception(error);
    } catch (const PlatformException& e) {
        text = e.message;
    } catch (...) {
        text = errorText(error);
    }
    hlog(operation + QStringLiteral(" failed: ") + text, PermissionsService::kLogSource);
}

// Runs call on backend unless its plug-in is known to be missing, keeping
// both alive until it ends (a reset service may drop them meanwhile); when
// it fails, logs the failure (a missing plug-in only once) and yields
// fallback.
template <typename T>
QCoro::Task<T> orLogged(std::shared_ptr<PermissionsBackend> backend, std::shared_ptr<PluginPresence> plugin,
                        QString operation, QCoro::Task<T> (PermissionsBackend::*call)(), T fallback) {
    if (plugin->missing()) {
        co_return fallback;
    }
    try {
        // Awaited inside the try on purpose: handing back the backend's task unawaited would let
        // its error bypass the catch below.
        co_return co_await ((*backend).*call)();
    } catch (...) {
        if (plugin->shouldLog(std::current_exception())) {
            logFailure(operation, std::current_exception());
        }
    }
    co_return fallback;
}

// The overload for operations without a result, since the template's fallback parameter cannot be
// of type void. The caller is not told whether the request went through.
QCoro::Task<void> orLogged(std::shared_ptr<PermissionsBackend> backend, std::shared_ptr<PluginPresence> plugin,
                           QString operation, QCoro::Task<void> (PermissionsBackend::*call)()) {
    if (plugin->missing()) {
        co_return;
    }
    try {
        co_await ((*backend).*call)();
    } catch (...) {
        if (plugin->shouldLog(std::current_exception())) {
            logFailure(operation, std::current_exception());
        }
    }
}

// The fallback of checkAll(). It holds both keys, so a reader finds the same entries after a
// failure as after a check that granted nothing.
PermissionsStatus noneGranted() {
    return {{permissions::kScreenRecording, false}, {permissions::kAccessibility, false}};
}

} // namespace

PermissionsService& PermissionsService::shared() {
    return *sharedInstance();
}

void PermissionsService::resetForTesting(std::unique_ptr<PermissionsBackend> backend) {
    // A null backend is passed on as it is; the constructor replaces it with the platform's.
    sharedInstance() = std::make_unique<PermissionsService>(std::move(backend));
}

PermissionsService::PermissionsService(std::unique_ptr<PermissionsBackend> backend)
    : _backend(backend ? std::move(backend) : PermissionsBackend::forCurrentPlatform()) {}

QCoro::Task<PermissionsStatus> PermissionsService::checkAll() {
    // noneGranted() is built up front, before it is known whether the call will fail.
    auto call = orLogged(_backend, _plugin, QStringLiteral("checkAll"), &PermissionsBackend::checkAll, noneGranted());
    co_return co_await call;
}

QCoro::Task<bool> PermissionsService::hasAllPermissions() {
    auto check = checkAll();
    const PermissionsStatus status = co_await check;
    // A failed check arrives from checkAll() as two false entries, so it gives false here, the
    // same as a permission that was denied.
    co_return status.value(permissions::kScreenRecording) && status.value(permissions::kAccessibility);
}

QCoro::Task<bool> PermissionsService::checkAccessibility() {
    // The false at the end is the fallback, so an error reads as "not granted".
    auto call = orLogged(_backend, _plugin, QStringLiteral("checkAccessibility"),
                         &PermissionsBackend::checkAccessibility, false);
    co_return co_await call;
}

QCoro::Task<void> PermissionsService::requestAccessibility() {
    auto call = orLogged(_backend, _plugin, QStringLiteral("requestAccessibility"),
                         &PermissionsBackend::requestAccessibility);
    // Ends normally even if the request failed. To learn the outcome a caller has to check the
    // permission afterwards.
    co_await call;
}

QCoro::Task<void> PermissionsService::requestScreenRecording() {
    auto call = orLogged(_backend, _plugin, QStringLiteral("requestScreenRecording"),
                         &PermissionsBackend::requestScreenRecording);
    co_await call;
}

} // namespace zib
