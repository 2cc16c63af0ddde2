#pragma once

#include <QString>

namespace zib {

// The name of the application's own folder inside the per-user
// application-support directory. It contains a space.
inline const QString kAppFolderName = QStringLiteral("ZIB Host");

// The per-user application-support directory the platform reports: on Linux
// the XDG data directory ($XDG_DATA_HOME, by default ~/.local/share). Empty
// when it cannot be determined.
QString platformApplicationSupportDirectory();

} // namespace zib
