#pragma once

#include "app/identity/device_storage.h"
#include "tests/app/identity/fake_private_key_store.h"

#include <QDir>

namespace zibtest {

// Makes the shared DeviceStorage a fresh one whose preferences live in folder,
// whose key store is the in-memory fake over keys, and whose signaling server
// is serverUrl.
inline void useTestStorage(const QString& serverUrl, const QString& folder,
                           FakePrivateKeyStore::Contents& keys) {
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("ZIB_SERVER_URL"), serverUrl);
    auto storage = std::make_unique<zib::DeviceStorage>(environment,
                                                        QDir(folder).filePath(QStringLiteral("prefs.json")));
    storage->setPrivateKeyStore(std::make_unique<FakePrivateKeyStore>(keys));
    zib::DeviceStorage::setSharedForTesting(std::move(storage));
}

} // namespace zibtest
