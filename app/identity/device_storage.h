#pragma once

#include "app/core/observable.h"
#include "app/identity/identity_key_exception.h"
#include "app/identity/preferences_store.h"
#include "app/identity/private_key_store.h"
#include "app/models/paired_client.h"
#include "async/serial_chain.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QMap>
#include <QProcessEnvironment>
#include <chrono>
#include <memory>
#include <optional>

namespace zib {

// The host's persistent memory outside the key store: its device id, the
// paired phones, their push tokens, the last connection, the server override
// and the user's settings, in the preferences store. It also owns the identity
// private key procedures (load, migrate, verify, store, reset). Two settings
// are observable so the services acting on them follow every change.
//
// Used on the main thread by start-up, signaling, pairing, the session manager
// and the settings screens.
class DeviceStorage {
public:
    static inline const QString kDefaultServerUrl = QStringLiteral("https://connect.zibdev.app");

    static DeviceStorage& shared();
    // Replaces the shared instance (tests); without an argument a fresh default one.
    static void setSharedForTesting(std::unique_ptr<DeviceStorage> storage = {});

    // The environment is captured here, once.
    explicit DeviceStorage(QProcessEnvironment environment = QProcessEnvironment::systemEnvironment(),
                           QString preferencesPath = PreferencesStore::defaultPath(),
                           PreferencesStore::FileWriter preferencesWriter = {});

    // Uses this key store instead of the default one (tests, other backends).
    void setPrivateKeyStore(std::unique_ptr<PrivateKeyStore> store);

    // Opens the store, loads and verifies the identity key, reads the two
    // observable settings. Every failure is an IdentityKeyException.
    QCoro::Task<void> initialize();

    QString getOrCreateDeviceId();

    bool hasPairedClients() const;
    QList<PairedClient> getPairedClients() const;
    std::optional<PairedClient> getPairedClient(const QString& deviceId) const;
    QCoro::Task<void> addPairedClient(PairedClient client);
    QCoro::Task<void> clearPairedClients();

    QCoro::Task<void> storeApnsToken(QString deviceId, QString token);
    QMap<QString, QString> getApnsTokens() const;
    QCoro::Task<void> setLastConnectedClient(QString deviceId);
    QCoro::Task<void> setLastConnectedAt(std::chrono::system_clock::time_point time);

    QString getServerUrl() const;

    double getStreamQuality() const;
    bool isResponsiveStreaming() const;
    QCoro::Task<void> setStreamQuality(double value);

    Observable<bool>& preventAutoLockEnabled() { return _preventAutoLockEnabled; }
    QCoro::Task<void> setPreventAutoLockEnabled(bool enabled);

    Observable<bool>& audioStreamingEnabled() { return _audioStreamingEnabled; }
    bool getAudioStreamingEnabled() const;
    bool isAudioStreamingManaged() const;
    // Saves run strictly in call order; the future fails with the save.
    Future<void> setAudioStreamingEnabled(bool enabled);

    bool isTerminalCloseNoticeSuppressed() const;
    QCoro::Task<void> setTerminalCloseNoticeSuppressed(bool value);

    // Identity key.
    std::optional<protocol::Bytes> getPrivateKey() const { return _privateKey; }
    QCoro::Task<void> storeKeyPair(protocol::Bytes privateKey, QString publicKey);
    QCoro::Task<void> resetIdentity();

private:
    PreferencesStore& openStore() const;
    std::optional<bool> audioOverride() const;
    QCoro::Task<void> saveAudioPreference(bool enabled);

    // Identity procedures.
    QCoro::Task<std::optional<protocol::Bytes>> _loadAndMigratePrivateKey();
    QCoro::Task<std::optional<protocol::Bytes>> _recoverFromLegacyPreference(protocol::Bytes rejected);
    QCoro::Task<protocol::Bytes> _writePrivateKeyAndVerify(protocol::Bytes key);
    QCoro::Task<void> _discardUnverifiedPrivateKey();
    QCoro::Task<void> _backupReplacedPrivateKey(protocol::Bytes key);
    QCoro::Task<void> _removeLegacyPrivatePreference();
    void _verifyAgainstStoredPublicKey(const protocol::Bytes& key) const;
    static void _validatePrivateKey(const protocol::Bytes& key, const QString& label);
    static void _verifyKeyMatchesPublicKey(const protocol::Bytes& key, const QString& publicKey,
                                           const QString& label);
    PrivateKeyStore& keyStore() const;

    QProcessEnvironment _environment;
    QString _preferencesPath;
    PreferencesStore::FileWriter _preferencesWriter;
    std::unique_ptr<PreferencesStore> _preferences;
    std::unique_ptr<PrivateKeyStore> _privateKeyStore;
    std::optional<QString> _deviceId;
    std::optional<protocol::Bytes> _privateKey;
    Observable<bool> _preventAutoLockEnabled{false};
    Observable<bool> _audioStreamingEnabled{false};
    bool _audioPreference = false;
    SerialChain _audioSaves;
};

// Dart-style number text: whole values keep ".0" (2.0), others the shortest
// text that reads back to the same value (1.5).
QString formatReal(double value);

} // namespace zib
