/*
 * Runs the host identity's start-up, reset and signing code against a real preferences file in a
 * temporary folder and an in-memory key store. The large test is a table: each row arranges a
 * World, runs an action (one start-up unless the row gives its own), then compares the exception
 * and the state left behind. The key contents and the preferences file outlive a DeviceStorage, so
 * opening another one over the same World plays a restart. Keys met along the way are collected,
 * and the log file is searched for them once the rows are done. The CryptoService tests after it
 * need no storage.
 */
#include "app/core/errors.h"
#include "app/core/log_service.h"
#include "app/identity/crypto_service.h"
#include "app/identity/device_storage.h"
#include "app/identity/host_identity.h"
#include "tests/app/identity/fake_private_key_store.h"
#include "tests/support/async_test.h"

#include <QFile>
#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>

using namespace zib;
using zib::protocol::Bytes;
using zibtest::FakePrivateKeyStore;
using zibtest::runAsync;

namespace {

// The parentheses select the count-and-value constructor: seed(0xA1) is 32 bytes of 0xA1, and
// seed(1, 31) is one byte short of a full seed.
Bytes seed(std::uint8_t fill, std::size_t size = 32) {
    return Bytes(size, fill);
}
// The expected public key comes from CryptoService itself, so the rows test that stored and
// derived keys agree with each other, not that the derivation matches a published test vector.
QString publicKeyOf(const Bytes& key) {
    return CryptoService::publicKeyBase64ForSeed(key);
}
std::string b64(const Bytes& bytes) {
    return protocol::base64Encode(bytes);
}

// What start-up does with the identity: load, then make and store a key pair
// when none exists, else load the stored seed.
QCoro::Task<void> startUp(DeviceStorage& storage, CryptoService& crypto) {
    // An exception from either step leaves this coroutine and reaches whoever runs it. When
    // initialize() throws, the key pair step is not reached.
    auto initializing = storage.initialize();
    co_await initializing;
    auto identity = loadOrCreateHostIdentity(storage, crypto);
    co_await identity;
}

// One row's host. Members are destroyed in reverse order, so storage goes first, while the key
// contents its fake store works on and the folder with its preferences still exist. Keep storage
// declared last.
struct World {
    QTemporaryDir dir;
    // Rows set keys and fault switches here directly, and read the outcome here too, since the
    // fake store made in open() works on this same object.
    FakePrivateKeyStore::Contents keys;
    CryptoService crypto;
    std::unique_ptr<DeviceStorage> storage;

    QString prefsPath() const { return dir.filePath(QStringLiteral("preferences.json")); }

    // Must return void, because ASSERT_TRUE leaves by a plain return. A failed open therefore ends
    // only this helper, and the row carries on without its file. The QFile destructor closes the
    // file, so the text is written out before start-up reads it.
    void writePrefs(const nlohmann::json& prefs) const {
        QFile file(prefsPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray::fromStdString(prefs.dump()));
    }
    // A preferences file that was never written reads as an empty object, so a check that a key is
    // absent also holds when start-up failed before its first write. Text that is not JSON makes
    // parse() throw.
    nlohmann::json prefs() const {
        QFile file(prefsPath());
        if (!file.open(QIODevice::ReadOnly)) {
            return nlohmann::json::object();
        }
        return nlohmann::json::parse(file.readAll().toStdString());
    }
    // Each call replaces the storage, which leaves references from an earlier call dangling. The
    // fake key store has to be in place before initialize() runs, and the empty environment keeps
    // variables of the test machine from steering the result.
    DeviceStorage& open() {
        storage = std::make_unique<DeviceStorage>(QProcessEnvironment(), prefsPath());
        storage->setPrivateKeyStore(std::make_unique<FakePrivateKeyStore>(keys));
        return *storage;
    }
};

// In the rows, A is the key that the stored public key belongs to and B is a key that does not fit
// it.
const Bytes kKeyA = seed(0xA1);
const Bytes kKeyB = seed(0xB2);
// The list holds one string that is itself JSON text, not a nested object.
const nlohmann::json kPaired =
    nlohmann::json::array({R"({"deviceId":"phone","publicKey":"cGs=","deviceName":null})"});

// arrange runs before any storage is opened and check after act has ended. A row may leave check
// empty, and leaving out act gives it a single start-up.
struct Row {
    const char* name;
    std::function<void(World&)> arrange;
    std::optional<IdentityProblem> problem; // none: start-up succeeds
    // Compared as a prefix, so a failure may add further detail after this text.
    QString message;                        // expected exception text, when failing
    std::function<void(World&)> check;
    // The task keeps references into the World. That holds because runAsync() finishes it before
    // the row's World goes out of scope.
    std::function<QCoro::Task<void>(World&)> act = [](World& w) { return startUp(w.open(), w.crypto); };
};

TEST(IdentityMatrix, StartUpOutcomes) {
    // Logging starts before the first row because the log written by the rows is itself examined
    // at the end.
    runAsync(LogService::shared().initialize());
    const std::vector<Row> rows = {
        {"fresh install makes and stores a key pair",
         [](World&) {},
         std::nullopt,
         {},
         [](World& w) {
             ASSERT_TRUE(w.keys.primary);
             // Base64 turns each started group of 3 bytes into 4 characters: 32 bytes make 11
             // groups, so 44 characters.
             EXPECT_EQ(b64(*w.keys.primary).size(), 44u);
             EXPECT_EQ(QString::fromStdString(w.prefs()["public_key"].get<std::string>()),
                       publicKeyOf(*w.keys.primary));
             EXPECT_EQ(w.storage->getPrivateKey(), w.keys.primary);
         }},
        {"established identity loads",
         [](World& w) {
             // Key store and preferences agree here, so start-up has to take the key over without
             // generating or moving anything.
             w.keys.primary = kKeyA;
             w.writePrefs({{"public_key", publicKeyOf(kKeyA).toStdString()}});
         },
         std::nullopt,
         {},
         [](World& w) {
             EXPECT_EQ(w.storage->getPrivateKey(), kKeyA);
             EXPECT_EQ(w.crypto.getPublicKeyBase64(), publicKeyOf(kKeyA));
         }},
        {"item missing with paired phones but no public key",
         [](World& w) {
             // A paired phone alone counts as a sign of an earlier identity. That separates this
             // row from the fresh install, where the key store is just as empty but a new key is
             // made.
             w.writePrefs({{"paired_clients", kPaired}});
         },
         IdentityProblem::missing,
         QStringLiteral("No host private key was found for existing identity metadata; refusing to generate "
                        "a replacement."),
         [](World& w) { EXPECT_FALSE(w.keys.primary); }},
        {"mismatch recovered from a matching legacy key",
         [](World& w) {
             // The key store holds B while the public key and the old private_key entry both
             // belong to A. The public key decides: B moves to the backup, A becomes the primary
             // key, and the entry leaves the preferences.
             w.keys.primary = kKeyB;
             w.writePrefs({{"public_key", publicKeyOf(kKeyA).toStdString()}, {"private_key", b64(kKeyA)}});
         },
         std::nullopt,
         {},
         [](World& w) {
             EXPECT_EQ(w.keys.backup, kKeyB);
             EXPECT_EQ(w.keys.primary, kKeyA);
             EXPECT_FALSE(w.prefs().contains("private_key"));
             EXPECT_EQ(w.storage->getPrivateKey(), kKeyA);
         }},
        {"mismatch without a usable legacy key",
         [](World& w) {
             w.keys.primary = kKeyB;
             // Same conflict as in the row before, but the legacy text does not decode. With
             // nothing to recover from, start-up fails and leaves B where it was, with no backup
             // made.
             w.writePrefs({{"public_key", publicKeyOf(kKeyA).toStdString()}, {"private_key", "not base64!"}});
         },
         IdentityProblem::mismatch,
         QStringLiteral("The persisted host identity private key does not match its stored public key."),
         [](World& w) {
             EXPECT_EQ(w.keys.primary, kKeyB);
             EXPECT_FALSE(w.keys.backup);
         }},
        {"public key of 31 bytes",
         [](World& w) {
             // The stored private key is a good one, so the length of the public key is the only
             // thing wrong. It has to be reported as corrupt with its decoded size, not as a
             // mismatch.
             w.keys.primary = kKeyA;
             w.writePrefs({{"public_key", b64(seed(1, 31))}});
         },
         IdentityProblem::corrupt,
         QStringLiteral("The persisted host identity public key is corrupt: expected 32 bytes, found 31."),
         {}},
        {"public key of 33 bytes",
         [](World& w) {
             // The limit is exact: one byte too many is refused just like one too few.
             w.keys.primary = kKeyA;
             w.writePrefs({{"public_key", b64(seed(1, 33))}});
         },
         IdentityProblem::corrupt,
         QStringLiteral("The persisted host identity public key is corrupt: expected 32 bytes, found 33."),
         {}},
        {"64-byte stored key whose first half matches is used as is",
         [](World& w) {
             // 32 bytes of A followed by 32 of 0x77. The public key comes from the first 32 bytes,
             // so it still matches, while the storage keeps all 64 bytes and does not cut the key
             // down.
             Bytes longKey = kKeyA;
             longKey.insert(longKey.end(), 32, 0x77);
             w.keys.primary = longKey;
             w.writePrefs({{"public_key", publicKeyOf(kKeyA).toStdString()}});
         },
         std::nullopt,
         {},
         [](World& w) {
             ASSERT_TRUE(w.storage->getPrivateKey());
             EXPECT_EQ(w.storage->getPrivateKey()->size(), 64u);
             EXPECT_EQ(w.crypto.getPublicKeyBase64(), publicKeyOf(kKeyA));
         }},
        {"read-back that differs removes the item", [](World& w) { w.keys.corruptReadBack = true; },
         IdentityProblem::unavailable,
         QStringLiteral("The host private-key store failed byte-for-byte read-back verification."),
         [](World& w) {
             // A new key counts only once it reads back unchanged. When it does not, both the item
             // and the public key stay away, so the next start does not find a public key whose
             // private key is lost.
             EXPECT_FALSE(w.keys.primary);
             EXPECT_FALSE(w.prefs().contains("public_key"));
         }},
        {"unreadable key store",
         [](World& w) { w.keys.failRead = true; },
         IdentityProblem::unavailable,
         QStringLiteral("Could not read the host private-key store. (keyring locked)"),
         {}},
        {"key store text that is not base64",
         [](World& w) { w.keys.invalidEncoding = true; },
         IdentityProblem::unavailable,
         QStringLiteral("Could not read the host private-key store. (The private-key store contains invalid "
                        "encoded data.)"),
         {}},
        {"legacy key migrates into the key store",
         [](World& w) {
             // No key in the store this time, only the legacy entry. It fits the public key, so it
             // moves over and its copy in the preferences goes away.
             w.writePrefs({{"public_key", publicKeyOf(kKeyA).toStdString()}, {"private_key", b64(kKeyA)}});
         },
         std::nullopt,
         {},
         [](World& w) {
             EXPECT_EQ(w.keys.primary, kKeyA);
             EXPECT_FALSE(w.prefs().contains("private_key"));
         }},
        {"stored value of the wrong type",
         [](World& w) {
             // The keys fit each other, but prevent_auto_lock holds text where a boolean belongs.
             // One setting of the wrong type is enough to stop the start.
             w.keys.primary = kKeyA;
             w.writePrefs({{"public_key", publicKeyOf(kKeyA).toStdString()}, {"prevent_auto_lock", "yes"}});
         },
         IdentityProblem::unavailable,
         QStringLiteral("Could not initialize host identity storage."),
         {}},
        {"reset keeps device id and settings, backs up the key, next start makes a new key",
         [](World& w) {
             w.keys.primary = kKeyA;
             w.writePrefs({{"public_key", publicKeyOf(kKeyA).toStdString()},
                           {"paired_clients", kPaired},
                           {"device_id", "host-id"},
                           {"prevent_auto_lock", true},
                           {"apns_tokens", R"({"phone":"token"})"}});
         },
         std::nullopt,
         {},
         [](World& w) {
             // Checked after the second start, so the backup is the key from before the reset and
             // the primary is the one made since.
             EXPECT_EQ(w.keys.backup, kKeyA);
             ASSERT_TRUE(w.keys.primary);
             EXPECT_NE(w.keys.primary, kKeyA);
             const auto prefs = w.prefs();
             EXPECT_EQ(prefs["device_id"], "host-id");
             EXPECT_EQ(prefs["prevent_auto_lock"], true);
             // Pairings and push tokens go with the old identity, while the device id and the
             // setting above survive.
             EXPECT_FALSE(prefs.contains("paired_clients"));
             EXPECT_FALSE(prefs.contains("apns_tokens"));
             EXPECT_EQ(QString::fromStdString(prefs["public_key"].get<std::string>()),
                       publicKeyOf(*w.keys.primary));
         },
         [](World& w) -> QCoro::Task<void> {
             // Start, reset, start again. The reset has to use w.storage as the first open() left
             // it, because the next open() destroys that object.
             auto first = startUp(w.open(), w.crypto);
             co_await first;
             auto reset = w.storage->resetIdentity();
             co_await reset;
             // Between the reset and the next start there is no key at all: the reset removes the
             // old one, and making a new one is left to start-up.
             EXPECT_FALSE(w.storage->getPrivateKey());
             // A new DeviceStorage has nothing left in memory from the first run, so what it finds
             // comes from the preferences file and the key contents.
             auto again = startUp(w.open(), w.crypto);
             co_await again;
         }},
    };

    // Seeded by hand because a row can hold a key only in its preferences, where the collection
    // after each row does not look.
    std::vector<Bytes> secrets = {kKeyA, kKeyB};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        World world;
        row.arrange(world);
        // Only IdentityKeyException is caught. Another exception type escapes and fails the test,
        // so the rows also prove that faults arrive as this type.
        std::optional<IdentityKeyException> failure;
        try {
            runAsync(row.act(world));
        } catch (const IdentityKeyException& e) {
            failure = e;
        }
        // Has to be an ASSERT: the code below dereferences row.problem whenever a failure was
        // caught. A wrong outcome therefore ends the whole table, log search included.
        ASSERT_EQ(failure.has_value(), row.problem.has_value())
            << (failure ? failure->text().toStdString() : "");
        if (failure) {
            EXPECT_EQ(failure->problem(), *row.problem);
            EXPECT_TRUE(failure->text().startsWith(row.message)) << failure->text().toStdString();
        }
        // Calling an empty std::function throws, and several rows have no check.
        if (row.check) {
            row.check(world);
        }
        // Picks up generated keys too, whose values no row can know beforehand.
        for (const auto& key : {world.keys.primary, world.keys.backup}) {
            if (key) {
                secrets.push_back(*key);
            }
        }
    }

    // No private key, in any form, reached the log.
    zibtest::await(LogService::shared().flush());
    // Opened only after the flush above, so that entries still waiting to be written are part of
    // the search.
    QFile log(*LogService::shared().logFilePath());
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QByteArray logged = log.readAll();
    // Shows that the failing rows did write to this file. Without it, an empty log would pass the
    // search below.
    EXPECT_TRUE(logged.contains("Host identity initialization failed: "));
    for (const auto& secret : secrets) {
        // Needs every collected key to have at least 32 bytes. A new row that leaves a shorter key
        // in the store would break this.
        const Bytes first32(secret.begin(), secret.begin() + 32);
        // For a 64-byte key the first two forms differ: the whole key encodes to 88 characters,
        // its first half to 44 with padding at the end, and neither text contains the other. The
        // third form is lower-case hex.
        for (const auto& form :
             {b64(secret), b64(first32),
              QByteArray(reinterpret_cast<const char*>(first32.data()), 32).toHex().toStdString()}) {
            EXPECT_FALSE(logged.contains(QByteArray::fromStdString(form))) << form;
        }
    }
}

TEST(CryptoService, SeedRulesSigningAndVerification) {
    CryptoService crypto;
    try {
        // FAIL() returns from the test and throws nothing, so the handler below runs only for a
        // real refusal.
        crypto.initialize(seed(1, 31));
        FAIL() << "a 31-byte seed must be refused";
    } catch (const ArgumentError& e) {
        EXPECT_EQ(e.name, QStringLiteral("seed.length"));
        EXPECT_EQ(e.message(), QStringLiteral("An Ed25519 seed must contain at least 32 bytes"));
        EXPECT_EQ(e.invalidValue, 31);
    }
    // 32 bytes of A plus 8 more. Extra bytes are accepted but dropped: both the public key and the
    // private bytes handed back are those of A alone. The refused seed before it does not stop
    // this object from being initialized.
    Bytes forty = kKeyA;
    forty.insert(forty.end(), 8, 0x55);
    crypto.initialize(forty);
    EXPECT_EQ(crypto.getPublicKeyBase64(), publicKeyOf(kKeyA));
    EXPECT_EQ(crypto.getPrivateKeyBytes(), kKeyA);

    const auto signedPayload = crypto.signPayload({{"type", "ping"}, {"data", nlohmann::json::object()}});
    ASSERT_TRUE(signedPayload);
    // The signed text is compact and its keys are sorted, because nlohmann::json keeps objects in
    // key order by default. So "data" comes before "type" although it was given second.
    EXPECT_EQ(signedPayload->payload, QStringLiteral(R"({"data":{},"type":"ping"})"));
    EXPECT_TRUE(
        crypto.verifyPayload(signedPayload->payload, signedPayload->sig, crypto.getPublicKeyBase64()));
    // With a space added the text still means the same JSON, yet it must fail: the signature
    // covers the exact characters, so a receiver must verify the text before parsing and rewriting
    // it.
    EXPECT_FALSE(crypto.verifyPayload(signedPayload->payload + QLatin1Char(' '), signedPayload->sig,
                                      crypto.getPublicKeyBase64()));
}

// Neither object gets a seed. The first makes its key when the private bytes are asked for, the
// second when its public key is, and the two must not share one.
TEST(CryptoService, UseBeforeInitializeMakesARandomKey) {
    CryptoService first;
    CryptoService second;
    EXPECT_EQ(first.getPrivateKeyBytes().size(), 32u);
    EXPECT_NE(first.getPublicKeyBase64(), second.getPublicKeyBase64());
}

} // namespace
