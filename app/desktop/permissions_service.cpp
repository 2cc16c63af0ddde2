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

// Awaits a call of backend, keeping the backend alive until it ends (a reset
// service may drop it meanwhile); when it fails, logs the failure and yields
// fallback.
template <typename T>
QCoro::Task<T> orLogged([[maybe_unused]] std::shared_ptr<PermissionsBackend> backend, QString operation,
                        QCoro::Task<T> call, T fallback) {
    try {
        co_return co_await call;
    } catch (...) {
        logFailure(operation, std::current_exception());
    }
    co_return fallback;
}

QCoro::Task<void> orLogged([[maybe_unused]] std::shared_ptr<PermissionsBackend> backend, QString operation,
                           QCoro::Task<void> call) {
    try {
        co_await call;
    } catch (...) {
        logFailure(operation, std::current_exception());
    }
}

PermissionsStatus noneGranted() {
    return {{permissions::kScreenRecording, false}, {permissions::kAccessibility, false}};
}

} // namespace

PermissionsService& PermissionsService::shared() {
    return *sharedInstance();
}

void PermissionsService::resetForTesting(std::unique_ptr<PermissionsBackend> backend) {
    sharedInstance() = std::make_unique<PermissionsService>(std::move(backend));
}

PermissionsService::PermissionsService(std::unique_ptr<PermissionsBackend> backend)
    : _backend(backend ? std::move(backend) : PermissionsBackend::forCurrentPlatform()) {}

QCoro::Task<PermissionsStatus> PermissionsService::checkAll() {
    auto call = orLogged(_backend, QStringLiteral("checkAll"), _backend->checkAll(), noneGranted());
    co_return co_await call;
}

QCoro::Task<bool> PermissionsService::hasAllPermissions() {
    auto check = checkAll();
    const PermissionsStatus status = co_await check;
    co_return status.value(permissions::kScreenRecording) && status.value(permissions::kAccessibility);
}

QCoro::Task<bool> PermissionsService::checkAccessibility() {
    auto call =
        orLogged(_backend, QStringLiteral("checkAccessibility"), _backend->checkAccessibility(), false);
    co_return co_await call;
}

QCoro::Task<void> PermissionsService::requestAccessibility() {
    auto call = orLogged(_backend, QStringLiteral("requestAccessibility"), _backend->requestAccessibility());
    co_await call;
}

QCoro::Task<void> PermissionsService::requestScreenRecording() {
    auto call =
        orLogged(_backend, QStringLiteral("requestScreenRecording"), _backend->requestScreenRecording());
    co_await call;
}

} // namespace zib
