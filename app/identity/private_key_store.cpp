/*
 * Picks where the host's identity private key is kept and words the reason for it. The rules run
 * from the most explicit to the most general and the first that holds returns, so the keyring is
 * the choice when nothing calls for a file.
 */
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

PrivateKeyStoreChoice choosePrivateKeyStore(const QProcessEnvironment& environment, bool withoutDisplay,
                                            const std::function<bool()>& secretServiceReachable) {
    const auto file = [](const QString& path, const QString& why) {
        return PrivateKeyStoreChoice{std::make_unique<FilePrivateKeyStore>(path),
                                     QStringLiteral("key file %1 (%2)").arg(path, why)};
    };
    // A value made of spaces trims to empty and counts as unset, so the later rules decide.
    const QString keyFile = environment.value(QStringLiteral("ZIB_IDENTITY_KEY_FILE")).trimmed();
    if (!keyFile.isEmpty()) {
        return file(keyFile, QStringLiteral("ZIB_IDENTITY_KEY_FILE"));
    }
    if (isEnabledFlag(environment.value(QStringLiteral("ZIB_HEADLESS")))) {
        return file(defaultIdentityKeyFilePath(), QStringLiteral("ZIB_HEADLESS is set"));
    }
    // The order of the two tests matters: with a display the probe is not run, and the keyring is
    // chosen without knowing whether it answers.
    if (withoutDisplay && !secretServiceReachable()) {
        return file(defaultIdentityKeyFilePath(), QStringLiteral("no display and no Secret Service"));
    }
    return {std::make_unique<KeychainPrivateKeyStore>(), QStringLiteral("system keyring (Secret Service)")};
}

} // namespace zib
