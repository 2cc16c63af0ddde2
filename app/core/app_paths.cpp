/*
 * Asks Qt for the per-user data directory, without creating it.
 */
#include "app/core/app_paths.h"

#include <QStandardPaths>

namespace zib {

QString platformApplicationSupportDirectory() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
}

} // namespace zib
