/*
 * Writes a file of uniform lines and times how fast a bare pseudo-terminal passes it on, with cat
 * as the child writing and this process reading the master side.
 */
#include "bench/support/pty_reference.h"

#include <QDir>
#include <QFile>
#include <algorithm>
#include <chrono>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zibbench {

namespace {
constexpr qsizetype kReadSize = 64 * 1024;
}

QString writeLines(const QString& dir, qsizetype megabytes, int lineLength) {
    const QString path = QDir(dir).filePath(QStringLiteral("lines.txt"));
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    const QByteArray line = QByteArray(lineLength, 'y') + '\n';
    // Whole lines only, and at least one when a line exceeds 1 MiB. With lineLength 79 a line is
    // 80 bytes and a block 13107 lines, 1048560 bytes; the loop below stops at the first block
    // boundary at or past the requested size.
    const QByteArray block = line.repeated(std::max<qsizetype>(1, (1 << 20) / line.size()));
    for (qsizetype written = 0; written < megabytes * (1 << 20); written += block.size()) {
        file.write(block);
    }
    return path;
}

QByteArray readRawPty(const QString& file, double& secs) {
    const auto start = std::chrono::steady_clock::now();
    int master = -1;
    winsize size{24, 80, 0, 0};
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid == 0) {
        const QByteArray path = QFile::encodeName(file);
        ::execl("/bin/cat", "cat", path.constData(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    QByteArray all;
    QByteArray buffer(kReadSize, Qt::Uninitialized);
    for (;;) {
        const ssize_t n = ::read(master, buffer.data(), static_cast<size_t>(buffer.size()));
        // On Linux the read fails with EIO once the child's side is closed, so an error is the
        // normal end here.
        if (n <= 0) {
            break;
        }
        all.append(buffer.constData(), n);
    }
    ::close(master);
    ::waitpid(pid, nullptr, 0);
    secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return all;
}

} // namespace zibbench
