#pragma once

#include "app/identity/private_key_store.h"

namespace zib {

// The identity key in the system keyring (the Secret Service on Linux), as
// generic password items of service "app.zibdev.macos.identity". A keyring
// that is locked, absent or refuses access is an error, never "no key".
class KeychainPrivateKeyStore : public PrivateKeyStore {
public:
    static inline const QString kService = QStringLiteral("app.zibdev.macos.identity");
    static inline const QString kAccount = QStringLiteral("host_ed25519_private_key_v1");
    static inline const QString kBackupAccount = QStringLiteral("host_ed25519_private_key_v1_replaced");

    QCoro::Task<std::optional<protocol::Bytes>> read() override;
    QCoro::Task<void> write(protocol::Bytes key) override;
    QCoro::Task<void> writeBackup(protocol::Bytes key) override;
    QCoro::Task<void> deleteItem() override;

private:
    QCoro::Task<void> writeItem(QString account, protocol::Bytes key);
};

// Whether a Secret Service answers on the session bus (running or
// activatable). False without a session bus.
bool secretServiceReachable();

} // namespace zib
