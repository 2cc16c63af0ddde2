#pragma once

#include <QString>

namespace zib {

// True for a flag value that, trimmed and lower-cased, is "1" or "true".
bool isEnabledFlag(const QString& value);

// ZIB_HEADLESS read as such a flag: the host runs without a display.
bool headlessRequested();

// A configuration value from the environment as it is now: trimmed, empty
// when unset.
QString readConfig(const QString& name);

} // namespace zib

namespace zib {

// The name phones see for this host: ZIB_HOST_NAME when set (even empty,
// untrimmed), else the machine's local host name.
QString hostDisplayName();

} // namespace zib
