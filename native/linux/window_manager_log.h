#pragma once

#include "app/core/log_service.h"

#include <QString>

namespace zib::native {

// Logs one line of the window manager plug-in through the application's log.
inline void windowManagerLog(const QString& message) {
    hlog(QStringLiteral("[WindowManager] ") + message);
}

} // namespace zib::native
