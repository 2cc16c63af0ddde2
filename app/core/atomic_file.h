#pragma once

#include <QByteArray>
#include <QString>
#include <sys/types.h>

namespace zib {

// Replaces path with content so that a crash, a kill or a full disk leaves
// either the old file or the new one, never a torn or empty one: the content
// goes to a temporary file created with the given mode in the same folder, is
// flushed to disk, then renamed over path, and the folder is synced. The mode
// is set when the temporary file is created, so the content is never readable
// with wider permissions. Returns false (and leaves path as it was) on any
// failure.
bool writeFileAtomically(const QString& path, const QByteArray& content, mode_t mode);

// Removes the temporary files that writes to path left behind when the
// process was killed in the middle of one.
void removeStaleTemporaries(const QString& path);

} // namespace zib
