/*
 * Runs DeviceStorage on a preferences file in a temporary directory with an in-memory key store,
 * and checks both the values it returns and the JSON it saves. The fixture's open() builds and
 * initializes the storage, while prefs() reads the file directly, so a value held just in memory
 * does not pass for a saved one. The directory and key contents belong to the fixture, so calling
 * open() again acts like a restart on the same data. Tests that need existing preferences write
 * the file before initialization.
 */
#include "app/core/errors.h"
#include "app/identity/device_storage.h"
#include "tests/app/identity/fake_private_key_store.h"
#include "tests/support/async_test.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace zib;
using zibtest::runAsync;

namespace {

class DeviceStorageTest : public ::testing::Test {
protected:
    // The key store has to be set before initialize() runs. The default environment is empty, so
    // variables set on the machine do not influence a test. The returned reference is valid until
    // the next open(), which replaces the storage.
    DeviceStorage& open(QProcessEnvironment environment = {}, PreferencesStore::FileWriter writer = {}) {
        storage = std::make_unique<DeviceStorage>(environment, prefsPath(), std::move(writer));
        storage->setPrivateKeyStore(std::make_unique<zibtest::FakePrivateKeyStore>(keys));
        runAsync(storage->initialize());
        return *storage;
    }
    QString prefsPath() const { return dir.filePath(QStringLiteral("preferences.json")); }
    // If the file is missing, the expectation fails and parse() then throws on the empty text, so
    // the test does not go on with made-up values.
    nlohmann::json prefs() const {
        QFile file(prefsPath());
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return nlohmann::json::parse(file.readAll().toStdString());
    }
    static QProcessEnvironment env(const QString& name, const QString& value) {
        QProcessEnvironment environment;
        environment.insert(name, value);
        return environment;
    }
    // Without a name, deviceName stays unset, which is different from an empty name.
    static PairedClient phone(const char* id, const char* key, const char* name = nullptr) {
        PairedClient client{QString::fromLatin1(id), QString::fromLatin1(key), std::nullopt};
        if (name) {
            client.deviceName = QString::fromLatin1(name);
        }
        return client;
    }

    // Members are destroyed in reverse order: the storage goes first, then the key contents its
    // fake refers to, then the directory with the file.
    QTemporaryDir dir;
    zibtest::FakePrivateKeyStore::Contents keys;
    std::unique_ptr<DeviceStorage> storage;
};

// Traced: a, b, c; pairing a again removes the old a and appends, giving b, c, a; b2 brings keyB,
// which removes b and gives c, a, b2. A phone thus has one entry even if its id or its key has
// changed.
TEST_F(DeviceStorageTest, PairingReplacesByDeviceIdOrPublicKeyAndMovesToTheEnd) {
    auto& s = open();
    runAsync(s.addPairedClient(phone("a", "keyA", "Phone A")));
    runAsync(s.addPairedClient(phone("b", "keyB")));
    runAsync(s.addPairedClient(phone("c", "keyC")));
    runAsync(s.addPairedClient(phone("a", "keyA2"))); // same device id
    runAsync(s.addPairedClient(phone("b2", "keyB"))); // same public key
    QStringList ids;
    for (const auto& client : s.getPairedClients()) {
        ids << client.deviceId;
    }
    EXPECT_EQ(ids, (QStringList{"c", "a", "b2"}));
    EXPECT_EQ(s.getPairedClient(QStringLiteral("a"))->publicKey, QStringLiteral("keyA2"));
    EXPECT_FALSE(s.getPairedClient(QStringLiteral("b")));

    // Each element of the array is itself a JSON text, hence the second parse. ordered_json keeps
    // the written field order, which a plain json object would sort.
    const auto stored = nlohmann::ordered_json::parse(prefs()["paired_clients"][0].get<std::string>());
    std::vector<std::string> keys;
    for (const auto& [k, v] : stored.items()) {
        keys.push_back(k);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"deviceId", "publicKey", "deviceName", "pairedAt"}));
    // The first element is c, paired without a name: the field is written as null, not left out.
    EXPECT_TRUE(stored["deviceName"].is_null());

    runAsync(s.clearPairedClients());
    EXPECT_FALSE(s.hasPairedClients());
}

// The element is valid JSON but its deviceId is a number. hasPairedClients() counts elements
// without parsing them, while both getters parse the list, so even a search for the unrelated id
// "x" throws.
TEST_F(DeviceStorageTest, UnparsableElementCountsAsPairedButFailsToParse) {
    QFile file(prefsPath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(R"({"paired_clients": ["{\"deviceId\": 5}"]})");
    file.close();
    keys.primary = zib::protocol::Bytes(32, 7);
    auto& s = open();
    EXPECT_TRUE(s.hasPairedClients());
    EXPECT_THROW(s.getPairedClients(), ServiceError);
    EXPECT_THROW(s.getPairedClient(QStringLiteral("x")), ServiceError);
}

// The time has six decimals and no zone, and must come back exactly so. A missing required field
// gives a TypeError, whereas a pairedAt that is present but no date gives a FormatError.
TEST_F(DeviceStorageTest, PairedClientRoundTripsThroughJson) {
    const auto client = PairedClient::fromJson({{"deviceId", "d"},
                                                {"publicKey", "k"},
                                                {"deviceName", "Anna's phone"},
                                                {"pairedAt", "2025-03-04T09:15:02.123456"}});
    EXPECT_EQ(PairedClient::fromJsonText(QString::fromStdString(client.toJsonText())), client);
    EXPECT_TRUE(client.toJson()["pairedAt"].get<std::string>() == "2025-03-04T09:15:02.123456");
    EXPECT_THROW(PairedClient::fromJson({{"deviceId", "d"}}), TypeError);
    EXPECT_THROW(PairedClient::fromJson({{"deviceId", "d"}, {"publicKey", "k"}, {"pairedAt", "yesterday"}}),
                 FormatError);
}

TEST_F(DeviceStorageTest, ServerUrlPrecedence) {
    // The variable wins over the stored address, and that over the default. Surrounding blanks are
    // trimmed, and a variable of blanks alone counts as unset.
    struct Case {
        QString environment;
        bool storedOverride;
        QString expected;
    };
    const Case cases[] = {
        {QStringLiteral("  https://relay.test:8443  "), true, QStringLiteral("https://relay.test:8443")},
        {QStringLiteral("   "), true, QStringLiteral("http://stored.test")},
        {QStringLiteral("   "), false, DeviceStorage::kDefaultServerUrl},
    };
    // The file is rewritten before each open(), because the storage takes in its preferences when
    // it is initialized.
    for (const auto& c : cases) {
        QFile file(prefsPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(c.storedOverride ? R"({"server_url": "http://stored.test"})" : "{}");
        file.close();
        EXPECT_EQ(open(env(QStringLiteral("ZIB_SERVER_URL"), c.environment)).getServerUrl(), c.expected);
    }
}

// The override is read without regard to case or surrounding blanks, so " TRUE " turns audio on.
// Saving false changes the file but not the value in force, so the two may differ while the
// variable is set.
TEST_F(DeviceStorageTest, AudioOverrideWinsButTheChoiceIsStillSaved) {
    auto& s = open(env(QStringLiteral("ZIB_AUDIO_STREAMING"), QStringLiteral(" TRUE ")));
    EXPECT_TRUE(s.isAudioStreamingManaged());
    EXPECT_TRUE(s.audioStreamingEnabled().value());
    zibtest::await(s.setAudioStreamingEnabled(false));
    EXPECT_EQ(prefs()["audio_streaming"], false);
    EXPECT_TRUE(s.audioStreamingEnabled().value());
    EXPECT_TRUE(s.getAudioStreamingEnabled());
}

TEST_F(DeviceStorageTest, AudioSavesKeepCallOrder) {
    auto& s = open();
    int notified = 0;
    auto remove = s.audioStreamingEnabled().addListener([&] { ++notified; });
    (void)s.setAudioStreamingEnabled(true);
    // The task of the first save was dropped, and just this one is awaited. Saves run one after
    // the other, so when it ends the earlier one has ended too, and false is what remains in the
    // file.
    auto last = s.setAudioStreamingEnabled(false);
    zibtest::await(last);
    EXPECT_EQ(prefs()["audio_streaming"], false);
    EXPECT_FALSE(s.audioStreamingEnabled().value());
    // From false to true and back to false: both saves took effect, and neither was skipped in
    // favour of the last.
    EXPECT_EQ(notified, 2);
    remove();
    zibtest::await(s.setAudioStreamingEnabled(true));
    EXPECT_EQ(notified, 2);
}

TEST_F(DeviceStorageTest, RefusedWritesOfTheObservedSettingsThrowAndKeepTheValue) {
    bool refuse = false;
    // The writer reports its result as a bool and leaves the disk alone. Writes are refused only
    // after open(), so that initialization is not affected.
    auto& s = open({}, [&refuse](const QString&, const QByteArray&) { return !refuse; });
    refuse = true;
    try {
        runAsync(s.setPreventAutoLockEnabled(true));
        FAIL();
    } catch (const StateError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Could not save the automatic locking preference."));
    }
    // The observed value changes after a successful write, not before it; otherwise listeners
    // would see a setting that was not saved.
    EXPECT_FALSE(s.preventAutoLockEnabled().value());
    try {
        zibtest::await(s.setAudioStreamingEnabled(true));
        FAIL();
    } catch (const StateError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Could not save the system audio preference."));
    }
    EXPECT_FALSE(s.audioStreamingEnabled().value());
    refuse = false;
    zibtest::await(s.setAudioStreamingEnabled(true)); // the chain goes on after a failed save
    EXPECT_TRUE(s.audioStreamingEnabled().value());
}

// Observed settings throw so that the user learns of a lost choice, while the other writes return
// quietly and do not even create the file.
TEST_F(DeviceStorageTest, BeforeInitializeObservedSettingsRefuseAndSilentWritesDoNothing) {
    DeviceStorage s(QProcessEnvironment(), prefsPath());
    try {
        runAsync(s.setPreventAutoLockEnabled(true));
        FAIL();
    } catch (const StateError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("DeviceStorage has not been initialized."));
    }
    runAsync(s.setTerminalCloseNoticeSuppressed(true));
    runAsync(s.addPairedClient(phone("a", "k")));
    EXPECT_FALSE(QFile::exists(prefsPath()));

    // An id is available before initialization as well, but it is provisional: once initialize()
    // has read the file, the stored id takes its place.
    const QString early = s.getOrCreateDeviceId();
    EXPECT_EQ(early.size(), 36);
    EXPECT_EQ(early, early.toLower());
    QFile file(prefsPath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(R"({"device_id": "stored-id"})");
    file.close();
    s.setPrivateKeyStore(std::make_unique<zibtest::FakePrivateKeyStore>(keys));
    runAsync(s.initialize());
    EXPECT_EQ(s.getOrCreateDeviceId(), QStringLiteral("stored-id"));
}

TEST_F(DeviceStorageTest, StreamQualityTokensAndLastConnection) {
    auto& s = open();
    EXPECT_EQ(s.getStreamQuality(), 1.0);
    // 1.5 is not yet responsive and 2.0 is, so the limit lies above 1.5 and no higher than 2.0.
    for (const auto& [quality, responsive] :
         {std::pair{1.5, false}, std::pair{2.0, true}, std::pair{3.0, true}}) {
        runAsync(s.setStreamQuality(quality));
        EXPECT_EQ(s.isResponsiveStreaming(), responsive) << quality;
    }
    // A whole number keeps its decimal part, "2.0" and not "2".
    EXPECT_EQ(formatReal(2.0), QStringLiteral("2.0"));
    EXPECT_EQ(formatReal(1.5), QStringLiteral("1.5"));

    runAsync(s.storeApnsToken(QStringLiteral("p1"), QStringLiteral("t1")));
    runAsync(s.storeApnsToken(QStringLiteral("p2"), QStringLiteral("t2")));
    EXPECT_EQ(s.getApnsTokens().value(QStringLiteral("p1")), QStringLiteral("t1"));
    EXPECT_EQ(s.getApnsTokens().size(), 2);

    runAsync(s.setLastConnectedClient(QStringLiteral("p1")));
    // The last 33302 seconds of this value are the time of day: 9 hours, 15 minutes and 2 seconds.
    // It is saved in UTC with a Z and three decimals.
    const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1741079702));
    runAsync(s.setLastConnectedAt(when));
    EXPECT_EQ(prefs()["last_connected_at"], "2025-03-04T09:15:02.000Z");
    EXPECT_EQ(prefs()["last_connected_client"], "p1");
}

// The map is kept as a JSON text inside the preferences. One token that is not text makes the
// whole map read as empty, so the next save writes p2 alone and the entry for p1 is gone.
TEST_F(DeviceStorageTest, BadTokenMapReadsAsEmptyAndIsOverwritten) {
    QFile file(prefsPath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(R"({"apns_tokens": "{\"p1\": 5}"})");
    file.close();
    auto& s = open();
    EXPECT_TRUE(s.getApnsTokens().isEmpty());
    runAsync(s.storeApnsToken(QStringLiteral("p2"), QStringLiteral("t2")));
    EXPECT_EQ(prefs()["apns_tokens"], R"({"p2":"t2"})");
}

} // namespace
