// Runs against a real Secret Service: tests/app/identity/with_keyring starts a
// private D-Bus session with a keyring daemon unlocked by a test password.
#include "app/core/errors.h"
#include "app/identity/keychain_private_key_store.h"
#include "tests/support/async_test.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <gtest/gtest.h>

using namespace zib;
using zib::protocol::Bytes;
using zibtest::runAsync;

namespace {

// Items live in the keyring and not in the store object, so what one test writes is still there
// for the next.
TEST(KeychainPrivateKeyStore, StoresReadsBacksUpAndDeletes) {
    KeychainPrivateKeyStore store;
    // Clears what an earlier run may have left, so that the empty read below means something.
    runAsync(store.deleteItem());
    EXPECT_FALSE(runAsync(store.read()));
    const Bytes key(32, 0x5a), replaced(32, 0x3c);
    runAsync(store.write(key));
    EXPECT_EQ(runAsync(store.read()), key);
    runAsync(store.writeBackup(replaced));
    EXPECT_EQ(runAsync(store.read()), key); // the backup is its own item
    // Writing over an existing item replaces its value.
    runAsync(store.write(replaced));
    EXPECT_EQ(runAsync(store.read()), replaced);
    runAsync(store.deleteItem());
    EXPECT_FALSE(runAsync(store.read()));
}

// Leaves the default collection locked, so tests that need an open keyring have to run before this
// one.
TEST(KeychainPrivateKeyStore, LockedKeyringIsAnErrorNotAMissingKey) {
    KeychainPrivateKeyStore store;
    runAsync(store.write(Bytes(32, 1)));
    QDBusInterface service(QStringLiteral("org.freedesktop.secrets"),
                           QStringLiteral("/org/freedesktop/secrets"),
                           QStringLiteral("org.freedesktop.Secret.Service"), QDBusConnection::sessionBus());
    // Looks up the object path of the default collection, which the Lock call needs.
    const QDBusReply<QDBusObjectPath> collection =
        service.call(QStringLiteral("ReadAlias"), QStringLiteral("default"));
    ASSERT_TRUE(collection.isValid()) << collection.error().message().toStdString();
    const QDBusMessage locked =
        service.call(QStringLiteral("Lock"), QVariant::fromValue(QList<QDBusObjectPath>{collection.value()}));
    ASSERT_NE(locked.type(), QDBusMessage::ErrorMessage) << locked.errorMessage().toStdString();
    // An empty result would read as a host that has no key yet, so a locked keyring has to throw.
    EXPECT_THROW(runAsync(store.read(), std::chrono::seconds(60)), ServiceError);
}

} // namespace
