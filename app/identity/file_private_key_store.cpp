/*
 * Keeps one private key as base64 text on disk, with a second file beside it for a backup. Reading
 * opens the file once, has checkKeyFile judge the open descriptor, and only then decodes the
 * content. Both write calls go through writeKeyFile, which makes missing folders first and then
 * hands the encoded text to the atomic writer. A missing key file gives an empty result or a
 * successful delete, while other failures throw, so an absent key can be told from one that cannot
 * be reached.
 */
#include "app/identity/file_private_key_store.h"

#include "app/core/atomic_file.h"
#include "app/core/errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zib {

namespace {
constexpr mode_t kKeyFileMode = 0600;
constexpr mode_t kKeyFolderMode = 0700;

// Reads errno, so it has to be called straight after the failing system call, before another call
// can overwrite the value.
QString systemError(const QString& what, const QString& path) {
    return what + QLatin1Char(' ') + path + QStringLiteral(": ") +
           QString::fromLocal8Bit(std::strerror(errno));
}

// Creates the missing folders of path with mode 0700; existing ones are left as they are.
void makeFolders(const QString& folder) {
    if (QFileInfo(folder).isDir()) {
        return;
    }
    // Parents come first, because mkdir makes one level only. With /a present, a request for
    // /a/b/c recurses up to /a, then makes /a/b and finally /a/b/c.
    makeFolders(QFileInfo(folder).absolutePath());
    // EEXIST is accepted because the folder may have appeared since the isDir test above.
    if (::mkdir(QFile::encodeName(folder).constData(), kKeyFolderMode) != 0 && errno != EEXIST) {
        throw ServiceError(systemError(QStringLiteral("Could not create the identity key folder"), folder));
    }
}
} // namespace

void FilePrivateKeyStore::checkKeyFile(int fd) const {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        throw ServiceError(systemError(QStringLiteral("Could not read the identity key file"), _path));
    }
    if (!S_ISREG(st.st_mode)) {
        throw ServiceError(
            QStringLiteral("The identity key file %1 is not a regular file; refusing to use it.").arg(_path));
    }
    if (st.st_uid != ::geteuid()) {
        throw ServiceError(QStringLiteral("The identity key file %1 belongs to another user (uid %2); "
                                          "refusing to use it.")
                               .arg(_path)
                               .arg(st.st_uid));
    }
    // Any group or other bit is enough to refuse: 0640 & 0077 leaves 0040, while 0600 leaves 0.
    // The 07777 mask in the message drops the file type bits, so the user sees "0640".
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        throw ServiceError(
            QStringLiteral("The identity key file %1 may be read by other users (mode %2); "
                           "refusing to use it. Restrict it with chmod 600 if it was not exposed.")
                .arg(_path)
                .arg(st.st_mode & 07777, 4, 8, QLatin1Char('0')));
    }
}

FilePrivateKeyStore::FilePrivateKeyStore(QString path)
    : _path(std::move(path)) {}

QCoro::Task<std::optional<protocol::Bytes>> FilePrivateKeyStore::read() {
    removeStaleTemporaries(_path);
    removeStaleTemporaries(backupPath());
    // Opened first and checked through the descriptor, so the file checked is
    // the file read: a link or a swap between a check and the open cannot
    // slip another file in. Non-blocking, so a FIFO put in its place cannot
    // stall the open; it is refused as not a regular file.
    const int fd = ::open(QFile::encodeName(_path).constData(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        // Only ENOENT means that there is no key. A file that exists but cannot be opened has to
        // throw, or it would be reported as absent.
        if (errno == ENOENT) {
            co_return std::nullopt;
        }
        if (errno == ELOOP) {
            throw ServiceError(
                QStringLiteral("The identity key file %1 is a symbolic link; refusing to use it.")
                    .arg(_path));
        }
        throw ServiceError(systemError(QStringLiteral("Could not read the identity key file"), _path));
    }
    QFile file;
    // Once this open succeeds, the QFile closes fd on every way out, including a throw from
    // checkKeyFile. Until then the descriptor has to be closed by hand.
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        throw ServiceError(QStringLiteral("Could not read the identity key file ") + _path);
    }
    checkKeyFile(fd);
    QByteArray text = file.readAll();
    auto key = protocol::base64Decode(std::string_view(text.constData(), text.size()));
    // Wiped before the decode result is tested, so the throw below does not skip it.
    sodium_memzero(text.data(), text.size());
    if (!key) {
        throw FormatError(kInvalidEncodedKeyMessage);
    }
    co_return key;
}

void FilePrivateKeyStore::writeKeyFile(const QString& path, const protocol::Bytes& key) const {
    makeFolders(QFileInfo(path).absolutePath());
    std::string text = protocol::base64Encode(key);
    // fromRawData wraps the buffer of text without copying it, so text must stay alive and
    // unchanged until the writer returns, and is wiped only after that.
    const bool written =
        writeFileAtomically(path, QByteArray::fromRawData(text.data(), text.size()), kKeyFileMode);
    sodium_memzero(text.data(), text.size());
    if (!written) {
        throw ServiceError(QStringLiteral("Could not write the identity key file ") + path);
    }
}

QCoro::Task<void> FilePrivateKeyStore::write(protocol::Bytes key) {
    writeKeyFile(_path, key);
    co_return;
}

QCoro::Task<void> FilePrivateKeyStore::writeBackup(protocol::Bytes key) {
    writeKeyFile(backupPath(), key);
    co_return;
}

QCoro::Task<void> FilePrivateKeyStore::deleteItem() {
    // A file that is already gone counts as deleted, so the call can be repeated. The backup file
    // is left in place.
    if (::unlink(QFile::encodeName(_path).constData()) != 0 && errno != ENOENT) {
        throw ServiceError(systemError(QStringLiteral("Could not remove the identity key file"), _path));
    }
    co_return;
}

} // namespace zib
