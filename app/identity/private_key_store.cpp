#include "app/identity/private_key_store.h"

#include "app/core/app_paths.h"
#include "app/core/host_environment.h"
#include "app/identity/file_private_key_store.h"
#include "app/identity/keychain_private_key_store.h"

#include <QDir>

namespace zib {

QString defaultIdentityKeyFilePath() {
    const QDir folder(QDir(platformApplicationSupportDirectory()).filePath(kAppFolderName));
    return folder.filePath(QStringLiteral("identity/host_ed25519_private_key_v1"));
}

std::unique_ptr<PrivateKeyStore> createDefaultPrivateKeyStore(const QProcessEnvironment& environment) {
    const QString keyFile = environment.value(QStringLiteral("ZIB_IDENTITY_KEY_FILE")).trimmed();
    if (!keyFile.isEmpty()) {
        return std::make_unique<FilePrivateKeyStore>(keyFile);
    }
    if (isEnabledFlag(environment.value(QStringLiteral("ZIB_HEADLESS")))) {
        return std::make_unique<FilePrivateKeyStore>(defaultIdentityKeyFilePath());
    }
    return std::make_unique<KeychainPrivateKeyStore>();
}

} // namespace zib
