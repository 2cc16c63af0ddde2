#pragma once

#include <QByteArray>
#include <QString>

namespace zibbench {

// A file of megabytes MiB of full lines of lineLength 'y's, in dir.
QString writeLines(const QString& dir, qsizetype megabytes, int lineLength);

// The physical limit of terminal output: `cat file` in a fresh pseudo-terminal,
// its master read with a plain blocking loop until the child ends. Returns
// everything read; secs is the time from fork to the last byte.
QByteArray readRawPty(const QString& file, double& secs);

} // namespace zibbench
