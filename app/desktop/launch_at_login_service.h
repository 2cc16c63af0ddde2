#pragma once

#include "app/desktop/plugin_presence.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <memory>

namespace zib {

// Switches launch at login on and off through the native launch-at-login
// plug-in. Used by the Settings screen, which asks isSupported() and, only
// when that is true, isEnabled(). Never throws: a failure is logged and
// answers false; once the plug-in turned out to be missing it is not asked
// again. Process-wide singleton; main thread only.
class LaunchAtLoginService {
public:
    static inline const QString kChannel = QStringLiteral("app.zibdev.launch_at_login");

    static LaunchAtLoginService& shared();
    static void resetForTesting();

    QCoro::Task<bool> isSupported();
    QCoro::Task<bool> isEnabled();
    // True only when the native side says it applied the change.
    QCoro::Task<bool> setEnabled(bool enabled);

private:
    // Shared with the calls in flight, which may outlive a reset instance.
    std::shared_ptr<PluginPresence> _plugin = std::make_shared<PluginPresence>();
};

} // namespace zib
