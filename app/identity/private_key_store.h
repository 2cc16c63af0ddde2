#pragma once

#include "protocol/base64.h"

#include <QCoro/QCoroTask>
#include <QProcessEnvironment>
#include <QString>
#include <functional>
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

// The key file used without a keyring (see choosePrivateKeyStore): inside
// the application-support folder.
QString defaultIdentityKeyFilePath();

// The store a host uses, and why, as the console line at start-up says it.
struct PrivateKeyStoreChoice {
    std::unique_ptr<PrivateKeyStore> store;
    QString description;
};

// The store for this host, from the first rule that holds:
// - a key file at ZIB_IDENTITY_KEY_FILE (trimmed) when that is not empty;
// - the default key file when ZIB_HEADLESS (trimmed, lower-cased) is "1" or
//   "true";
// - the default key file when the host runs without a display and no Secret
//   Service can be reached (a server: no keyring could ever be unlocked there);
// - the system keyring.
// secretServiceReachable is asked only when the last two rules need it. A
// file store never makes up an identity: preferences that record one whose
// key the file lacks are reported as a missing key.
PrivateKeyStoreChoice choosePrivateKeyStore(const QProcessEnvironment& environment, bool withoutDisplay,
                                            const std::function<bool()>& secretServiceReachable);

} // namespace zib
