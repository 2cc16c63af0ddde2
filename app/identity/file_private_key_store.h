#pragma once

#include "app/identity/private_key_store.h"

namespace zib {

// The identity key in a file, for hosts without a keyring. The key file and
// its backup (path + ".replaced") hold the base64 text, are created with mode
// 0600 (missing folders with 0700) and are replaced atomically. A key file
// that group or others may read is refused, not used: the key may have leaked
// and the owner has to decide. So is a symbolic link, anything but a regular
// file, and a file another user owns (who could read or swap the key).
class FilePrivateKeyStore : public PrivateKeyStore {
public:
    explicit FilePrivateKeyStore(QString path);

    const QString& path() const { return _path; }
    QString backupPath() const { return _path + QStringLiteral(".replaced"); }

    QCoro::Task<std::optional<protocol::Bytes>> read() override;
    QCoro::Task<void> write(protocol::Bytes key) override;
    QCoro::Task<void> writeBackup(protocol::Bytes key) override;
    QCoro::Task<void> deleteItem() override;

private:
    // Throws a ServiceError unless the open file is a regular file of ours
    // that only we may read.
    void checkKeyFile(int fd) const;
    void writeKeyFile(const QString& path, const protocol::Bytes& key) const;

    QString _path;
};

} // namespace zib
