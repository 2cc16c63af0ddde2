/*
 * Stores the key as base64 text in the system keyring through QtKeychain jobs, and talks to the
 * Secret Service directly over D-Bus where a job's answer is not enough. Each store operation
 * builds its job in its own coroutine frame, and finish starts it and suspends until it reports.
 * The operation then turns the job's error code into a result or a ServiceError. When a read finds
 * no item, the state of the default collection is checked before the absence is passed on.
 */
#include "app/identity/keychain_private_key_store.h"

#include "app/core/errors.h"

#include <QCoro/QCoroDBusPendingCall>
#include <QCoro/QCoroSignal>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QDBusInterface>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <qt6keychain/keychain.h>
#include <sodium.h>

namespace zib {

namespace {
// Runs a keychain job to its end. Jobs report on a later turn of the event loop.
QCoro::Task<void> finish(QKeychain::Job& job) {
    // The jobs here are local variables of the calling coroutine, which also reads their error and
    // text after the end. With auto-delete on, the library would try to free an object it does not
    // own.
    job.setAutoDelete(false);
    job.start();
    auto finished = qCoro(&job, &QKeychain::Job::finished);
    co_await finished;
}

// The keyring library reports a locked keyring whose unlock prompt could not
// be shown exactly like a missing item. Before "no key" is believed, the
// Secret Service is asked whether its default collection is unlocked; anything
// but a clear yes is an error, so a locked keyring never looks like a fresh
// install.
QCoro::Task<void> ensureDefaultCollectionUnlocked() {
    const QString serviceName = QStringLiteral("org.freedesktop.secrets");
    QDBusInterface service(serviceName, QStringLiteral("/org/freedesktop/secrets"),
                           QStringLiteral("org.freedesktop.Secret.Service"), QDBusConnection::sessionBus());
    QDBusPendingCall aliasCall = service.asyncCall(QStringLiteral("ReadAlias"), QStringLiteral("default"));
    const QDBusMessage alias = co_await aliasCall;
    // An error reply, such as the one for a service that is not running, arrives as a message of
    // another type and not as an exception, so the type is tested before the arguments are used.
    if (alias.type() != QDBusMessage::ReplyMessage || alias.arguments().isEmpty()) {
        throw ServiceError(QStringLiteral("Keychain read failed: the Secret Service did not answer (") +
                           alias.errorMessage() + QLatin1Char(')'));
    }
    const auto collection = alias.arguments().first().value<QDBusObjectPath>();
    // ReadAlias answers with the path "/" when no collection carries the alias.
    if (collection.path() == QLatin1String("/")) {
        co_return; // no default collection yet: nothing can be stored in it either
    }
    QDBusInterface properties(serviceName, collection.path(),
                              QStringLiteral("org.freedesktop.DBus.Properties"),
                              QDBusConnection::sessionBus());
    QDBusPendingCall lockedCall = properties.asyncCall(
        QStringLiteral("Get"), QStringLiteral("org.freedesktop.Secret.Collection"), QStringLiteral("Locked"));
    const QDBusMessage locked = co_await lockedCall;
    // The order of the tests matters: first() needs a non-empty argument list. Get wraps the
    // property in a D-Bus variant, hence the two steps of unwrapping before toBool. A failed query
    // ends in the same error as Locked = true.
    if (locked.type() != QDBusMessage::ReplyMessage || locked.arguments().isEmpty() ||
        locked.arguments().first().value<QDBusVariant>().variant().toBool()) {
        throw ServiceError(QStringLiteral("Keychain read failed: the keyring is locked"));
    }
}

ServiceError keychainError(const QString& action, const QKeychain::Job& job) {
    return ServiceError(QStringLiteral("Keychain ") + action + QStringLiteral(" failed: ") +
                        job.errorString());
}
} // namespace

bool secretServiceReachable() {
    const QDBusConnection bus = QDBusConnection::sessionBus();
    // interface() is asked for only on a connected bus; without one the pointer stays null and the
    // answer is false.
    const QDBusConnectionInterface* names = bus.isConnected() ? bus.interface() : nullptr;
    if (names == nullptr) {
        return false;
    }
    const QString service = QStringLiteral("org.freedesktop.secrets");
    if (names->isServiceRegistered(service).value()) {
        return true;
    }
    // A service that is not running yet still counts if the bus can start it on demand, since the
    // first call to it would then launch it.
    const QDBusReply<QStringList> activatable = names->activatableServiceNames();
    return activatable.isValid() && activatable.value().contains(service);
}

QCoro::Task<std::optional<protocol::Bytes>> KeychainPrivateKeyStore::read() {
    QKeychain::ReadPasswordJob job(kService);
    job.setKey(kAccount);
    co_await finish(job);
    // This branch has to come before the general error test, which would otherwise turn a missing
    // item into an exception.
    if (job.error() == QKeychain::EntryNotFound) {
        auto checking = ensureDefaultCollectionUnlocked();
        co_await checking;
        co_return std::nullopt;
    }
    if (job.error() != QKeychain::NoError) {
        throw keychainError(QStringLiteral("read"), job);
    }
    // Base64 is plain ASCII, so the conversion to Latin-1 loses nothing of a valid key. This byte
    // copy is wiped before the decode result is tested, so a failed decode does not skip it.
    QByteArray text = job.textData().toLatin1();
    auto key = protocol::base64Decode(std::string_view(text.constData(), text.size()));
    sodium_memzero(text.data(), text.size());
    if (!key) {
        throw FormatError(kInvalidEncodedKeyMessage);
    }
    co_return key;
}

// Takes its arguments by value because the coroutine suspends in finish; the copies live in its
// frame, whatever happens to the caller's objects meanwhile.
QCoro::Task<void> KeychainPrivateKeyStore::writeItem(QString account, protocol::Bytes key) {
    QKeychain::WritePasswordJob job(kService);
    job.setKey(account);
    job.setTextData(QString::fromStdString(protocol::base64Encode(key)));
    co_await finish(job);
    if (job.error() != QKeychain::NoError) {
        throw keychainError(QStringLiteral("write"), job);
    }
}

QCoro::Task<void> KeychainPrivateKeyStore::write(protocol::Bytes key) {
    co_await writeItem(kAccount, std::move(key));
}

QCoro::Task<void> KeychainPrivateKeyStore::writeBackup(protocol::Bytes key) {
    co_await writeItem(kBackupAccount, std::move(key));
}

QCoro::Task<void> KeychainPrivateKeyStore::deleteItem() {
    QKeychain::DeletePasswordJob job(kService);
    job.setKey(kAccount);
    co_await finish(job);
    // A missing item counts as deleted, so the call can be repeated. Only the main account is
    // removed; the backup item stays.
    if (job.error() != QKeychain::NoError && job.error() != QKeychain::EntryNotFound) {
        throw keychainError(QStringLiteral("delete"), job);
    }
}

} // namespace zib
