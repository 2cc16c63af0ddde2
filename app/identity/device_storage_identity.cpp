// The identity key procedures of DeviceStorage: loading with migration and
// recovery, verified writes, storing a new key pair and the user's reset.

#include "app/core/errors.h"
#include "app/core/log_service.h"
#include "app/identity/crypto_service.h"
#include "app/identity/device_storage.h"

#include <sodium.h>

namespace zib {

namespace {
const QString kSource = QStringLiteral("Storage");
const QString kPublicKey = QStringLiteral("public_key");
// Where the private key lived before the key store. It is still read for migration and recovery,
// and removed once the key store holds a checked key.
const QString kLegacyPrivateKey = QStringLiteral("private_key");
const QString kPairedClients = QStringLiteral("paired_clients");
// A minimum for private keys, but the exact length for public keys.
constexpr std::size_t kKeyLength = 32;

[[noreturn]] void fail(IdentityProblem problem, const QString& message,
                       std::optional<QString> cause = std::nullopt) {
    throw IdentityKeyException(problem, message, std::move(cause));
}

// Works only inside a catch block, where current_exception() still refers to the error being
// handled.
QString currentErrorText() {
    return errorText(std::current_exception());
}

bool sameBytes(const protocol::Bytes& a, const protocol::Bytes& b) {
    // The sizes must match first, since sodium_memcmp reads the same number of bytes from both
    // sides. Its running time does not depend on where the contents differ, which suits key
    // material.
    return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The legacy preference, or none; a value that is not text is corrupt.
std::optional<QString> legacyPreference(const PreferencesStore& preferences) {
    try {
        return preferences.getString(kLegacyPrivateKey);
    } catch (const TypeError&) {
        fail(IdentityProblem::corrupt,
             QStringLiteral("The legacy private-key preference has an invalid value type."));
    }
}

protocol::Bytes decodeLegacy(const QString& text) {
    auto key = protocol::base64Decode(text.toStdString());
    if (!key) {
        fail(IdentityProblem::corrupt,
             QStringLiteral("The legacy private-key preference is not valid base64."));
    }
    return *key;
}
} // namespace

void DeviceStorage::_validatePrivateKey(const protocol::Bytes& key, const QString& label) {
    if (key.size() < kKeyLength) {
        fail(IdentityProblem::corrupt,
             QStringLiteral("The %1 is corrupt: expected at least 32 bytes, found %2.")
                 .arg(label)
                 .arg(key.size()));
    }
}

// Expects a key that already passed _validatePrivateKey(). A shorter one would surface as the
// ArgumentError of publicKeyBase64ForSeed() instead of as an identity problem.
void DeviceStorage::_verifyKeyMatchesPublicKey(const protocol::Bytes& key, const QString& publicKey,
                                               const QString& label) {
    const auto expected = protocol::base64Decode(publicKey.toStdString());
    if (!expected) {
        fail(IdentityProblem::corrupt, QStringLiteral("The %1 public key is not valid base64.").arg(label));
    }
    if (expected->size() != kKeyLength) {
        fail(IdentityProblem::corrupt,
             QStringLiteral("The %1 public key is corrupt: expected 32 bytes, found %2.")
                 .arg(label)
                 .arg(expected->size()));
    }
    // Derives the public key afresh from the private one and compares decoded bytes, so the stored
    // value is tested against the key itself.
    const auto derived = protocol::base64Decode(CryptoService::publicKeyBase64ForSeed(key).toStdString());
    if (!derived || !sameBytes(*derived, *expected)) {
        fail(IdentityProblem::mismatch,
             QStringLiteral("The %1 private key does not match its stored public key.").arg(label));
    }
}

void DeviceStorage::_verifyAgainstStoredPublicKey(const protocol::Bytes& key) const {
    std::optional<QString> publicKey;
    try {
        publicKey = openStore().getString(kPublicKey);
    } catch (const TypeError&) {
        fail(IdentityProblem::corrupt,
             QStringLiteral("The stored public-key preference has an invalid value type."));
    }
    // With no public key stored there is nothing to compare, and the key passes. Callers that need
    // proof of a match must check for the preference first.
    if (publicKey) {
        _verifyKeyMatchesPublicKey(key, *publicKey, QStringLiteral("persisted host identity"));
    }
}

// Returns the copy read back from the store, not the argument. The write replaces the current
// entry before it can be verified, so a caller that is replacing a key has to back up the old one
// first.
QCoro::Task<protocol::Bytes> DeviceStorage::_writePrivateKeyAndVerify(protocol::Bytes key) {
    try {
        auto writing = keyStore().write(key);
        co_await writing;
    } catch (const std::exception&) {
        fail(IdentityProblem::unavailable, QStringLiteral("Could not write the host private-key store."),
             currentErrorText());
    }
    std::optional<protocol::Bytes> readBack;
    try {
        auto reading = keyStore().read();
        readBack = co_await reading;
    } catch (const std::exception&) {
        fail(IdentityProblem::unavailable,
             QStringLiteral("Could not verify the host private-key store after writing it."),
             currentErrorText());
    }
    if (readBack && sameBytes(*readBack, key)) {
        _validatePrivateKey(*readBack, QStringLiteral("private-key store read-back"));
        co_return *readBack;
    }
    // An entry that did not read back correctly is removed before the failure is reported, so that
    // a later start does not load it as the host's key.
    auto discarding = _discardUnverifiedPrivateKey();
    co_await discarding;
    fail(IdentityProblem::unavailable,
         QStringLiteral("The host private-key store failed byte-for-byte read-back verification."));
}

// A failed deletion is only logged, which lets the caller go on to report the verification failure
// that led here.
QCoro::Task<void> DeviceStorage::_discardUnverifiedPrivateKey() {
    try {
        auto deleting = keyStore().deleteItem();
        co_await deleting;
    } catch (const std::exception& e) {
        hlog(QStringLiteral("Could not remove an unverified private-key store value: ") +
                 QString::fromUtf8(e.what()),
             kSource);
    }
}

// Call this only once the key store holds a verified key, since it deletes the other copy.
// Standard exceptions are logged and not passed on, so leftover cleanup cannot stop start-up; the
// next successful load tries again.
QCoro::Task<void> DeviceStorage::_removeLegacyPrivatePreference() {
    try {
        auto& preferences = openStore();
        if (!preferences.containsKey(kLegacyPrivateKey)) {
            co_return;
        }
        auto removing = preferences.remove(kLegacyPrivateKey);
        const bool removed = co_await removing;
        // A refusal matters only if the entry is still there; when it is already gone, the goal is
        // reached.
        if (!removed && preferences.containsKey(kLegacyPrivateKey)) {
            hlog(
                QStringLiteral("Private key is safe in the new store, but the legacy preference could not be "
                               "removed; cleanup will retry next launch."),
                kSource);
        }
    } catch (const std::exception& e) {
        hlog(QStringLiteral("Private key is safe in the new store, but legacy cleanup failed: ") +
                 QString::fromUtf8(e.what()),
             kSource);
    }
}

// Failure throws here, unlike in the cleanup helpers, so the caller stops before the old key is
// overwritten or deleted.
QCoro::Task<void> DeviceStorage::_backupReplacedPrivateKey(protocol::Bytes key) {
    try {
        auto backingUp = keyStore().writeBackup(std::move(key));
        co_await backingUp;
    } catch (const std::exception&) {
        fail(IdentityProblem::unavailable,
             QStringLiteral("Could not back up the old host private key before replacing it."),
             currentErrorText());
    }
}

// Takes one of three ways: a key in the key store is checked and used, a legacy preference is
// migrated, or an empty result says that this host has no identity yet. A store that cannot be
// read is an error and not "no key", because treating it as empty could lead to a second identity.
QCoro::Task<std::optional<protocol::Bytes>> DeviceStorage::_loadAndMigratePrivateKey() {
    std::optional<protocol::Bytes> stored;
    try {
        auto reading = keyStore().read();
        stored = co_await reading;
    } catch (const std::exception&) {
        fail(IdentityProblem::unavailable, QStringLiteral("Could not read the host private-key store."),
             currentErrorText());
    }

    if (stored) {
        // The error is copied out of the handler because C++ does not allow co_await inside a
        // catch block, and recovery has to await.
        std::optional<IdentityKeyException> rejection;
        try {
            _validatePrivateKey(*stored, QStringLiteral("private-key store"));
            _verifyAgainstStoredPublicKey(*stored);
        } catch (const IdentityKeyException& e) {
            rejection = e;
        }
        if (rejection) {
            auto recovering = _recoverFromLegacyPreference(*stored);
            auto recovered = co_await recovering;
            if (!recovered) {
                // Without a usable legacy key, the caller gets the original reason why the stored
                // key was rejected.
                throw *rejection;
            }
            stored = std::move(recovered);
        }
        auto cleaning = _removeLegacyPrivatePreference();
        co_await cleaning;
        hlog(QStringLiteral("Loaded host identity from private-key store"), kSource);
        co_return stored;
    }

    const auto legacy = legacyPreference(openStore());
    if (!legacy) {
        // A public key or a list of paired phones shows that an identity existed. An empty result
        // would pass for a fresh host, so the lost key is reported instead.
        if (openStore().containsKey(kPublicKey) || openStore().containsKey(kPairedClients)) {
            fail(IdentityProblem::missing,
                 QStringLiteral("No host private key was found for existing identity "
                                "metadata; refusing to generate a replacement."));
        }
        co_return std::nullopt;
    }
    const protocol::Bytes legacyKey = decodeLegacy(*legacy);
    // The key is checked before it is written, and the preference is removed only after the
    // read-back succeeded. A failure at any step therefore leaves the legacy copy in place.
    _validatePrivateKey(legacyKey, QStringLiteral("legacy private-key preference"));
    _verifyAgainstStoredPublicKey(legacyKey);
    auto writing = _writePrivateKeyAndVerify(legacyKey);
    const protocol::Bytes verified = co_await writing;
    auto cleaning = _removeLegacyPrivatePreference();
    co_await cleaning;
    hlog(QStringLiteral("Migrated host identity out of preferences"), kSource);
    co_return verified;
}

QCoro::Task<std::optional<protocol::Bytes>>
DeviceStorage::_recoverFromLegacyPreference(protocol::Bytes rejected) {
    protocol::Bytes legacyKey;
    try {
        // Recovery needs a stored public key as proof, because _verifyAgainstStoredPublicKey()
        // accepts any valid key when there is none.
        if (!openStore().containsKey(kPublicKey)) {
            co_return std::nullopt;
        }
        const auto legacy = legacyPreference(openStore());
        if (!legacy) {
            co_return std::nullopt;
        }
        legacyKey = decodeLegacy(*legacy);
        _validatePrivateKey(legacyKey, QStringLiteral("legacy private-key preference"));
        _verifyAgainstStoredPublicKey(legacyKey);
    } catch (const std::exception&) {
        // Any problem with the legacy key means "no recovery" and not a new error; the caller then
        // throws its own rejection.
        co_return std::nullopt;
    }
    // From here on errors do reach the caller, as the key store is about to change. The rejected
    // key is backed up first because the write below replaces it.
    auto backingUp = _backupReplacedPrivateKey(std::move(rejected));
    co_await backingUp;
    auto writing = _writePrivateKeyAndVerify(legacyKey);
    const protocol::Bytes verified = co_await writing;
    auto cleaning = _removeLegacyPrivatePreference();
    co_await cleaning;
    hlog(QStringLiteral(
             "Recovered host identity from preferences; backed up and replaced an unmatched private-key "
             "store entry"),
         kSource);
    co_return verified;
}

QCoro::Task<void> DeviceStorage::storeKeyPair(protocol::Bytes privateKey, QString publicKey) {
    // Both checks run before the first write, so a short key or a mismatched pair leaves the
    // stored identity as it was.
    _validatePrivateKey(privateKey, QStringLiteral("generated private key"));
    _verifyKeyMatchesPublicKey(privateKey, publicKey, QStringLiteral("generated keypair"));
    auto writing = _writePrivateKeyAndVerify(std::move(privateKey));
    protocol::Bytes verified = co_await writing;
    // The public key is recorded after the private one is verified. In the reverse order, a failed
    // key write on a fresh host would leave a public key alone, which the next load reports as a
    // missing identity.
    auto recording = openStore().setString(kPublicKey, publicKey);
    if (!co_await recording) {
        fail(IdentityProblem::unavailable,
             QStringLiteral(
                 "The private key was persisted, but its public-key preference could not be written."));
    }
    // Updated last, so getPrivateKey() returns the new key only when both halves are stored.
    _privateKey = std::move(verified);
    hlog(QStringLiteral("Stored new host identity keypair"), kSource);
}

QCoro::Task<void> DeviceStorage::resetIdentity() {
    // Throws before anything is touched if the store is not open.
    auto& preferences = openStore();
    std::optional<protocol::Bytes> old;
    try {
        auto reading = keyStore().read();
        old = co_await reading;
    } catch (const std::exception&) {
        // An unreadable key store counts as holding no key, so the reset can still go on. The
        // legacy preference is then tried as the source for the backup.
        old.reset();
    }
    if (!old) {
        try {
            if (const auto legacy = preferences.getString(kLegacyPrivateKey)) {
                // Text that is not valid base64 leaves old empty, and the backup is skipped.
                old = protocol::base64Decode(legacy->toStdString());
            }
        } catch (const TypeError&) {
            old.reset();
        }
    }
    if (old) {
        auto backingUp = _backupReplacedPrivateKey(*old);
        co_await backingUp;
    }
    // The key goes before the preferences: if the deletion fails, the public key and the pairings
    // are still there to match it.
    try {
        auto deleting = keyStore().deleteItem();
        co_await deleting;
    } catch (const std::exception&) {
        fail(IdentityProblem::unavailable, QStringLiteral("Could not remove the old host private key."),
             currentErrorText());
    }
    // The legacy key must go, or the next load would try to migrate it back. The public key and
    // the paired phones must go too, or that load would report a missing key instead of a fresh
    // host. The device id, server address and user settings are not listed and survive.
    for (const QString& key :
         {kLegacyPrivateKey, kPublicKey, kPairedClients, QStringLiteral("apns_tokens"),
          QStringLiteral("last_connected_client"), QStringLiteral("last_connected_at")}) {
        auto removing = preferences.remove(key);
        if (!co_await removing && preferences.containsKey(key)) {
            // Stops at the first entry that cannot be removed; those before it are already gone,
            // and _privateKey still holds the old key.
            fail(IdentityProblem::unavailable,
                 QStringLiteral("Could not clear the old host identity data (%1).").arg(key));
        }
    }
    // Clears only this object's copy; the pair held by CryptoService is not touched here.
    _privateKey.reset();
    hlog(QStringLiteral("Reset host identity at the user's request; paired phones must pair again"), kSource);
}

} // namespace zib
