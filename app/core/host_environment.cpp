/*
 * Reads the host's settings from the process environment on each call, caching nothing.
 */
#include "app/core/host_environment.h"

#include <QProcessEnvironment>

namespace zib {

bool isEnabledFlag(const QString& value) {
    const QString flag = value.trimmed().toLower();
    // " TRUE " counts as on, while "yes", "on" and an empty value count as off.
    return flag == QLatin1String("1") || flag == QLatin1String("true");
}

bool headlessRequested() {
    return isEnabledFlag(readConfig(QStringLiteral("ZIB_HEADLESS")));
}

QString readConfig(const QString& name) {
    return QProcessEnvironment::systemEnvironment().value(name).trimmed();
}

} // namespace zib

#include <QSysInfo>

namespace zib {

QString hostDisplayName() {
    const auto environment = QProcessEnvironment::systemEnvironment();
    // contains() tells a variable set to nothing from an unset one, which value() alone cannot.
    if (environment.contains(QStringLiteral("ZIB_HOST_NAME"))) {
        return environment.value(QStringLiteral("ZIB_HOST_NAME"));
    }
    return QSysInfo::machineHostName();
}

} // namespace zib
