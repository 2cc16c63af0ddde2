#pragma once

#include "protocol/base64.h"

#include <QCoro/QCoroTask>
#include <QProcessEnvironment>
#include <QString>
#include <memory>
#include <optional>

namespace zib {

// Where the host's identity private key lives: a primary item and a backup
// of the key a recovery or reset replaced. Stored as base64 text. Failures
// are thrown; the identity procedures of DeviceStorage turn them into
// IdentityKeyException problems.
class PrivateKeyStore {
public:
    virtual ~PrivateKeyStore() = default;

    // The primary key's bytes, or none when there is no item. Stored text
    // that is not valid base64 is a FormatError.
    virtual QCoro::Task<std::optional<protocol::Bytes>> read() = 0;
    // Creates or replaces the primary item.
    virtual QCoro::Task<void> write(protocol::Bytes key) = 0;
    // Creates or replaces the backup item.
    virtual QCoro::Task<void> writeBackup(protocol::Bytes key) = 0;
    // Removes the primary item (nothing to remove is not an error).
    virtual QCoro::Task<void> deleteItem() = 0;
};

inline const QString kInvalidEncodedKeyMessage =
    QStringLiteral("The private-key store contains invalid encoded data.");

// The key file used without a keyring when ZIB_HEADLESS is set and
// ZIB_IDENTITY_KEY_FILE is not: inside the application-support folder.
QString defaultIdentityKeyFilePath();

// The store this host uses: a key file when ZIB_IDENTITY_KEY_FILE (trimmed) is
// not empty (that path) or ZIB_HEADLESS (trimmed, lower-cased) is "1" or
// "true" (the default path), otherwise the system keyring.
std::unique_ptr<PrivateKeyStore> createDefaultPrivateKeyStore(const QProcessEnvironment& environment);

} // namespace zib
