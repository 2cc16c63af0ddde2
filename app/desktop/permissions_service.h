#pragma once

#include "app/desktop/backends/permissions_backend.h"
#include "app/desktop/plugin_presence.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <memory>

namespace zib {

// Reads and requests the Screen Recording and Accessibility permissions
// through its platform backend. Used by the application root's onboarding
// check, the permissions onboarding screen and the session manager. Never
// throws: failures are logged, reads then answer "not granted" and requests
// are given up; once the platform's plug-in turned out to be missing it is
// not asked again. Process-wide singleton; main thread only.
class PermissionsService {
public:
    static inline const QString kLogSource = QStringLiteral("Permissions");

    static PermissionsService& shared();
    // Replaces the shared instance with one on backend (default: the
    // platform's backend).
    static void resetForTesting(std::unique_ptr<PermissionsBackend> backend = nullptr);

    explicit PermissionsService(std::unique_ptr<PermissionsBackend> backend = nullptr);

    // Both permissions, keyed "screenRecording" and "accessibility".
    QCoro::Task<PermissionsStatus> checkAll();
    // True only when both permissions are granted.
    QCoro::Task<bool> hasAllPermissions();
    QCoro::Task<bool> checkAccessibility();
    QCoro::Task<void> requestAccessibility();
    QCoro::Task<void> requestScreenRecording();

private:
    // Shared with the calls in flight, which may outlive a reset instance.
    std::shared_ptr<PermissionsBackend> _backend;
    std::shared_ptr<PluginPresence> _plugin = std::make_shared<PluginPresence>();
};

} // namespace zib
