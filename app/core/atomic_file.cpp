/*
 * Replaces a file by way of a temporary sibling and a rename, and clears away siblings left by
 * interrupted writes. Both halves rely on the same name form: target, suffix, six characters.
 */
#include "app/core/atomic_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zib {

namespace {
constexpr char kTemporarySuffix[] = ".tmp-";

bool writeAll(int fd, const QByteArray& content) {
    qsizetype done = 0;
    // write() may accept only part: if 4 of 10 bytes go out, the next call starts at offset 4 with
    // 6 left.
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.constData() + done, content.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += n;
    }
    return true;
}

// Best effort: by now the rename has happened, so a failure here does not change the caller's
// result.
void syncFolder(const QByteArray& folder) {
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}
} // namespace

bool writeFileAtomically(const QString& path, const QByteArray& content, mode_t mode) {
    const QByteArray target = QFile::encodeName(path);
    QByteArray temporary = target + kTemporarySuffix + "XXXXXX";
    // mkostemp replaces the six X in place, so temporary then holds the real name.
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool written = ::fchmod(fd, mode) == 0 && writeAll(fd, content) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(temporary.constData(), target.constData()) != 0) {
        ::unlink(temporary.constData());
        return false;
    }
    syncFolder(QFile::encodeName(QFileInfo(path).absolutePath()));
    return true;
}

void removeStaleTemporaries(const QString& path) {
    const QFileInfo info(path);
    QDir folder = info.absoluteDir();
    // The pattern cannot tell a stale file from one in use, so no write to path may be under way.
    const QString pattern = info.fileName() + QLatin1String(kTemporarySuffix) + QStringLiteral("??????");
    for (const QString& name : folder.entryList({pattern}, QDir::Files | QDir::Hidden)) {
        folder.remove(name);
    }
}

} // namespace zib
