/*
 * Keeps the host's settings, device id, paired phones and push tokens in a PreferencesStore that
 * initialize() opens. Before that, the getters fall back to defaults or empty results and several
 * setters skip the write, but saving the auto-lock or audio switch throws. Those two switches are
 * mirrored in observables, which a setter updates only after its save succeeded. Environment
 * variables can override the server address and the audio switch without being stored. The private
 * key is loaded during initialize() as well, and a failure there fails the whole start.
 */
#include "app/identity/device_storage.h"

#include "app/core/errors.h"
#include "app/core/log_service.h"

#include <QUuid>
#include <charconv>
#include <cmath>

namespace zib {

namespace {
const QString kSource = QStringLiteral("Storage");
const QString kNotInitialized = QStringLiteral("DeviceStorage has not been initialized.");

namespace key {
const QString deviceId = QStringLiteral("device_id");
// This key, the push token key and the two last-connection keys are spelled out again in
// resetIdentity(). A rename must be made in both places, or a reset leaves the old data behind.
const QString pairedClients = QStringLiteral("paired_clients");
const QString apnsTokens = QStringLiteral("apns_tokens");
const QString lastConnectedClient = QStringLiteral("last_connected_client");
const QString lastConnectedAt = QStringLiteral("last_connected_at");
const QString serverUrl = QStringLiteral("server_url");
const QString streamQuality = QStringLiteral("stream_quality");
const QString preventAutoLock = QStringLiteral("prevent_auto_lock");
const QString audioStreaming = QStringLiteral("audio_streaming");
const QString terminalCloseNoticeSuppressed = QStringLiteral("terminal_close_notice_suppressed");
} // namespace key

constexpr double kDefaultStreamQuality = 1.0;
// Lower bound for responsive streaming: a quality of 2.0 or more counts, the default 1.0 does not.
constexpr double kResponsiveStreamQuality = 2.0;

std::unique_ptr<DeviceStorage>& sharedInstance() {
    static std::unique_ptr<DeviceStorage> instance = std::make_unique<DeviceStorage>();
    return instance;
}
} // namespace

QString formatReal(double value) {
    // Whole numbers below 1e21 are written out in full, so 3 becomes "3.0". Larger ones,
    // fractions, infinities and NaN take the to_chars path, where 1e21 becomes "1e+21".
    if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e21) {
        return QString::number(value, 'f', 1);
    }
    // The shortest form of a double fits well within 32 characters. to_chars writes no terminating
    // zero, which is why the length is passed on explicitly.
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return QString::fromLatin1(buffer, result.ptr - buffer);
}

DeviceStorage& DeviceStorage::shared() {
    return *sharedInstance();
}

void DeviceStorage::setSharedForTesting(std::unique_ptr<DeviceStorage> storage) {
    // A null argument is replaced by a default object because shared() dereferences the pointer
    // without a check.
    sharedInstance() = storage ? std::move(storage) : std::make_unique<DeviceStorage>();
}

DeviceStorage::DeviceStorage(QProcessEnvironment environment, QString preferencesPath,
                             PreferencesStore::FileWriter preferencesWriter)
    : _environment(std::move(environment))
    , _preferencesPath(std::move(preferencesPath))
    , _preferencesWriter(std::move(preferencesWriter)) {}

void DeviceStorage::setPrivateKeyStore(std::unique_ptr<PrivateKeyStore> store) {
    _privateKeyStore = std::move(store);
}

// For operations that must not pass silently without a store: it throws where most other methods
// test _preferences and carry on.
PreferencesStore& DeviceStorage::openStore() const {
    if (!_preferences) {
        throw StateError(kNotInitialized);
    }
    return *_preferences;
}

PrivateKeyStore& DeviceStorage::keyStore() const {
    if (!_privateKeyStore) {
        throw StateError(kNotInitialized);
    }
    return *_privateKeyStore;
}

QCoro::Task<void> DeviceStorage::initialize() {
    try {
        // The store has to be open before the key is loaded, because loading reads the public key
        // and the legacy private key from it.
        _preferences = PreferencesStore::open(_preferencesPath, _preferencesWriter);
        // A key store set beforehand through setPrivateKeyStore() is kept, and so is the one
        // chosen by an earlier run.
        if (!_privateKeyStore) {
            _privateKeyStore = choosePrivateKeyStore(_environment, false, {}).store;
        }
        // Drops what an earlier run or an early getOrCreateDeviceId() cached, so both values come
        // from the store just opened. If loading the key throws, _privateKey stays empty.
        _deviceId.reset();
        _privateKey.reset();
        auto loading = _loadAndMigratePrivateKey();
        _privateKey = co_await loading;
        _preventAutoLockEnabled.set(_preferences->getBool(key::preventAutoLock).value_or(false));
        // _audioPreference is the saved choice and the observable is the effective one. With
        // ZIB_AUDIO_STREAMING=1 and a saved false, the first is false and the second true.
        _audioPreference = _preferences->getBool(key::audioStreaming).value_or(false);
        _audioStreamingEnabled.set(getAudioStreamingEnabled());
    } catch (const IdentityKeyException& e) {
        hlog(QStringLiteral("Host identity initialization failed: ") + e.text(), kSource);
        throw;
    } catch (const std::exception& e) {
        // Identity errors pass through with their own problem kind; other standard exceptions
        // become "unavailable", with the original text kept as the cause.
        const IdentityKeyException wrapped(IdentityProblem::unavailable,
                                           QStringLiteral("Could not initialize host identity storage."),
                                           QString::fromUtf8(e.what()));
        hlog(QStringLiteral("Host identity initialization failed: ") + wrapped.text(), kSource);
        throw wrapped;
    }
}

QString DeviceStorage::getOrCreateDeviceId() {
    if (_deviceId) {
        return *_deviceId;
    }
    if (_preferences) {
        if (auto stored = _preferences->getString(key::deviceId)) {
            _deviceId = *stored;
            return *_deviceId;
        }
    }
    // Reached when no id is cached or stored. Without an open store the new id lives only in
    // memory and initialize() discards it, so an id that must last has to be requested after
    // initialize().
    _deviceId = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
    if (_preferences) {
        (void)_preferences->setString(key::deviceId, *_deviceId);
    }
    hlog(QStringLiteral("Generated new device ID: ") + *_deviceId, kSource);
    return *_deviceId;
}

bool DeviceStorage::hasPairedClients() const {
    if (!_preferences) {
        return false;
    }
    const auto list = _preferences->getStringList(key::pairedClients);
    return list && !list->isEmpty();
}

QList<PairedClient> DeviceStorage::getPairedClients() const {
    QList<PairedClient> clients;
    if (!_preferences) {
        return clients;
    }
    for (const QString& text : _preferences->getStringList(key::pairedClients).value_or(QStringList())) {
        clients.append(PairedClient::fromJsonText(text));
    }
    return clients;
}

// Parses the whole stored list on each call and returns the first match; addPairedClient() keeps
// device ids unique.
std::optional<PairedClient> DeviceStorage::getPairedClient(const QString& deviceId) const {
    for (const auto& client : getPairedClients()) {
        if (client.deviceId == deviceId) {
            return client;
        }
    }
    return std::nullopt;
}

QCoro::Task<void> DeviceStorage::addPairedClient(PairedClient client) {
    if (!_preferences) {
        co_return;
    }
    QStringList texts;
    for (const auto& existing : getPairedClients()) {
        // An old entry survives only if both its id and its key differ from the new one. With A/k1
        // and B/k2 stored, adding A/k2 drops the first for its id and the second for its key,
        // leaving one entry.
        if (existing.deviceId != client.deviceId && existing.publicKey != client.publicKey) {
            texts.append(QString::fromStdString(existing.toJsonText()));
        }
    }
    texts.append(QString::fromStdString(client.toJsonText()));
    auto written = _preferences->setStringList(key::pairedClients, texts);
    co_await written; // a refused write is ignored
}

QCoro::Task<void> DeviceStorage::clearPairedClients() {
    if (_preferences) {
        auto written = _preferences->remove(key::pairedClients);
        co_await written; // a refused write is ignored
    }
}

QMap<QString, QString> DeviceStorage::getApnsTokens() const {
    QMap<QString, QString> tokens;
    if (!_preferences) {
        return tokens;
    }
    const auto text = _preferences->getString(key::apnsTokens);
    if (!text) {
        return tokens;
    }
    // With exceptions switched off, malformed text gives a discarded value, which is not an object
    // and so ends in the empty map below.
    const auto json = nlohmann::json::parse(text->toStdString(), nullptr, false);
    if (!json.is_object()) {
        return tokens;
    }
    for (const auto& [deviceId, token] : json.items()) {
        if (!token.is_string()) {
            // One token that is not text rejects the whole map, including the entries already
            // collected.
            return {};
        }
        tokens.insert(QString::fromStdString(deviceId), QString::fromStdString(token.get<std::string>()));
    }
    return tokens;
}

QCoro::Task<void> DeviceStorage::storeApnsToken(QString deviceId, QString token) {
    if (_preferences) {
        // All tokens share one JSON text, so the new one is merged into the present map and the
        // whole is written back. A device that is already listed gets its token replaced.
        auto tokens = getApnsTokens();
        tokens.insert(deviceId, token);
        nlohmann::json json = nlohmann::json::object();
        for (auto it = tokens.cbegin(); it != tokens.cend(); ++it) {
            json[it.key().toStdString()] = it.value().toStdString();
        }
        auto written = _preferences->setString(key::apnsTokens, QString::fromStdString(json.dump()));
        co_await written; // a refused write is ignored
    }
    hlog(QStringLiteral("Stored APNs token for device: ") + deviceId, kSource);
}

QCoro::Task<void> DeviceStorage::setLastConnectedClient(QString deviceId) {
    if (_preferences) {
        auto written = _preferences->setString(key::lastConnectedClient, deviceId);
        co_await written; // a refused write is ignored
    }
}

QCoro::Task<void> DeviceStorage::setLastConnectedAt(std::chrono::system_clock::time_point time) {
    if (_preferences) {
        auto written = _preferences->setString(key::lastConnectedAt, formatUtcTimestamp(time));
        co_await written; // a refused write is ignored
    }
}

QString DeviceStorage::getServerUrl() const {
    // A variable holding only blanks counts as unset. The order is environment, stored value,
    // built-in default.
    const QString fromEnvironment = _environment.value(QStringLiteral("ZIB_SERVER_URL")).trimmed();
    if (!fromEnvironment.isEmpty()) {
        return fromEnvironment;
    }
    if (_preferences) {
        if (auto stored = _preferences->getString(key::serverUrl)) {
            return *stored;
        }
    }
    return kDefaultServerUrl;
}

double DeviceStorage::getStreamQuality() const {
    return _preferences ? _preferences->getDouble(key::streamQuality).value_or(kDefaultStreamQuality)
                        : kDefaultStreamQuality;
}

bool DeviceStorage::isResponsiveStreaming() const {
    return getStreamQuality() >= kResponsiveStreamQuality;
}

QCoro::Task<void> DeviceStorage::setStreamQuality(double value) {
    if (_preferences) {
        auto written = _preferences->setDouble(key::streamQuality, value);
        co_await written; // a refused write is ignored
    }
    hlog(QStringLiteral("Stream quality set to: ") + formatReal(value), kSource);
}

QCoro::Task<void> DeviceStorage::setPreventAutoLockEnabled(bool enabled) {
    // Before initialize() this throws inside the coroutine, so the caller meets the error when
    // awaiting the task.
    auto write = openStore().setBool(key::preventAutoLock, enabled);
    if (!co_await write) {
        throw StateError(QStringLiteral("Could not save the automatic locking preference."));
    }
    // Set only after the save, so observers don't act on a value that was refused.
    _preventAutoLockEnabled.set(enabled);
}

// Blanks and letter case are ignored, so " TRUE " forces audio on and "0" forces it off. Other
// text, such as "yes", is no override and leaves the saved preference in charge.
std::optional<bool> DeviceStorage::audioOverride() const {
    const QString value = _environment.value(QStringLiteral("ZIB_AUDIO_STREAMING")).trimmed().toLower();
    if (value == QLatin1String("1") || value == QLatin1String("true")) {
        return true;
    }
    if (value == QLatin1String("0") || value == QLatin1String("false")) {
        return false;
    }
    return std::nullopt;
}

bool DeviceStorage::getAudioStreamingEnabled() const {
    return audioOverride().value_or(_audioPreference);
}

bool DeviceStorage::isAudioStreamingManaged() const {
    return audioOverride().has_value();
}

Future<void> DeviceStorage::setAudioStreamingEnabled(bool enabled) {
    // Without the chain, two quick toggles could finish in the wrong order and leave the older
    // choice in place. The queued function holds a plain this pointer, so the storage must outlive
    // its pending saves.
    return _audioSaves.append([this, enabled] { return saveAudioPreference(enabled); });
}

QCoro::Task<void> DeviceStorage::saveAudioPreference(bool enabled) {
    auto write = openStore().setBool(key::audioStreaming, enabled);
    if (!co_await write) {
        throw StateError(QStringLiteral("Could not save the system audio preference."));
    }
    // The choice is remembered even while the environment overrides it. With an override of true,
    // saving false leaves the observable at true, and the log line reports that effective value.
    _audioPreference = enabled;
    _audioStreamingEnabled.set(getAudioStreamingEnabled());
    hlog(QStringLiteral("Audio streaming set to: ") +
             (_audioStreamingEnabled.value() ? QStringLiteral("true") : QStringLiteral("false")),
         kSource);
}

bool DeviceStorage::isTerminalCloseNoticeSuppressed() const {
    // Reads as not suppressed until the store is open.
    return _preferences && _preferences->getBool(key::terminalCloseNoticeSuppressed).value_or(false);
}

QCoro::Task<void> DeviceStorage::setTerminalCloseNoticeSuppressed(bool value) {
    if (_preferences) {
        auto written = _preferences->setBool(key::terminalCloseNoticeSuppressed, value);
        co_await written; // a refused write is ignored
    }
}

} // namespace zib
