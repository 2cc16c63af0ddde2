/*
 * Tests the file-backed key store and the choice between it and the keyring. The file tests write
 * a key through the store, then change the file behind its back (its mode, owner, text or kind)
 * and expect the next read to be refused with a fitting error. The selection test feeds
 * environment variables, a display flag and a fake keyring probe into choosePrivateKeyStore() and
 * looks at the type of store that comes back.
 */
#include "app/core/errors.h"
#include "app/identity/file_private_key_store.h"
#include "app/identity/keychain_private_key_store.h"
#include "tests/support/async_test.h"
#include "tests/support/file_mode.h"

#include <QFile>
#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace zib;
using zib::protocol::Bytes;
using zibtest::runAsync;

namespace {

// A file that cannot be opened gives empty content, which fails the comparisons with encoded keys
// below.
QByteArray contentOf(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Expects reading store to be refused with a ServiceError that says refusal.
void expectRefused(FilePrivateKeyStore& store, const char* refusal) {
    // Only ServiceError is caught, so an error of another type goes on to fail the calling test. A
    // read that returns normally is recorded as a failure without ending the caller.
    try {
        runAsync(store.read());
        ADD_FAILURE() << "read, not refused";
    } catch (const ServiceError& e) {
        EXPECT_TRUE(e.message().contains(QLatin1String(refusal))) << e.what();
    }
}

TEST(FilePrivateKeyStore, KeepsBase64InPrivateFilesAndReplacesAtomically) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("a/b/key"));
    FilePrivateKeyStore store(path);
    // Neither the file nor its folders exist yet: that is an empty result, not an error.
    EXPECT_FALSE(runAsync(store.read()));

    const Bytes first(32, 0x11), second(32, 0x22);
    runAsync(store.write(first));
    runAsync(store.write(second));
    runAsync(store.writeBackup(first));
    EXPECT_EQ(runAsync(store.read()), second);
    // The file holds the base64 text and nothing more, not even a line end. It is the second key,
    // as the backup written last went to its own file.
    EXPECT_EQ(contentOf(path), QByteArray::fromStdString(protocol::base64Encode(second)));
    EXPECT_EQ(contentOf(store.backupPath()), QByteArray::fromStdString(protocol::base64Encode(first)));
    EXPECT_EQ(zibtest::fileMode(path), 0600u);
    EXPECT_EQ(zibtest::fileMode(store.backupPath()), 0600u);
    // The folders that the store had to create are closed to others as well, at both levels.
    EXPECT_EQ(zibtest::fileMode(dir.filePath(QStringLiteral("a"))), 0700u);
    EXPECT_EQ(zibtest::fileMode(dir.filePath(QStringLiteral("a/b"))), 0700u);

    runAsync(store.deleteItem());
    runAsync(store.deleteItem()); // nothing left to delete is fine
    EXPECT_FALSE(runAsync(store.read()));
    // Deleting the key must spare the backup, which may be the last copy of an old key.
    EXPECT_TRUE(QFile::exists(store.backupPath()));
}

TEST(FilePrivateKeyStore, RefusesAKeyFileOthersMayReadAndBadText) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("key"));
    FilePrivateKeyStore store(path);
    runAsync(store.write(Bytes(32, 1)));
    // Group may read, others may read, group may read and write. The owner's own access is the
    // same in all three, so the refusal comes from the extra bits alone.
    for (const mode_t mode : {0640, 0604, 0660}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
        expectRefused(store, "may be read by other users");
    }
    // Back to private, so that the read below gets past the mode check and fails on the text.
    // Truncating keeps the file and its mode.
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0600), 0);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("not base64");
    file.close();
    try {
        runAsync(store.read());
        FAIL();
    } catch (const FormatError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("The private-key store contains invalid encoded data."));
    }
}

// What could stand at the key's path instead of our key file: each is refused
// through the open descriptor, never read as the key (nor waited on).
TEST(FilePrivateKeyStore, RefusesLinksAndWhatIsNoFile) {
    QTemporaryDir dir;
    // A sound key file, used as a link target: reading it directly would work, so the refusal can
    // only be about the link.
    FilePrivateKeyStore ours(dir.filePath(QStringLiteral("ours")));
    runAsync(ours.write(Bytes(32, 7)));
    const QByteArray key = QFile::encodeName(dir.filePath(QStringLiteral("key")));
    FilePrivateKeyStore store(dir.filePath(QStringLiteral("key")));
    struct Case {
        const char* name;
        // Makes the object at the key's path and returns 0 on success, as the POSIX calls do.
        std::function<int()> plant;
        const char* refusal;
    };
    // The dangling link matters most: followed, it would look like a missing key, which start-up
    // may answer by making a new one. The FIFO and the folder have private modes, so their kind is
    // what gets them refused.
    const Case cases[] = {
        {"a link to a private key file of ours",
         [&] { return ::symlink(QFile::encodeName(ours.path()).constData(), key.constData()); },
         "is a symbolic link"},
        {"a link that leads nowhere", [&] { return ::symlink("missing", key.constData()); },
         "is a symbolic link"},
        {"a FIFO", [&] { return ::mkfifo(key.constData(), 0600); }, "is not a regular file"},
        {"a folder", [&] { return ::mkdir(key.constData(), 0700); }, "is not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.plant(), 0);
        expectRefused(store, c.refusal);
        // remove() takes files and empty folders alike, and for a link it removes the link and not
        // its target. The path has to be free for the next case.
        ASSERT_EQ(::remove(key.constData()), 0);
    }
}

TEST(FilePrivateKeyStore, RefusesAKeyFileOfAnotherUser) {
    // An ordinary user may not give files away, so chown() would fail before the store is even
    // asked.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving a file to another user needs root";
    }
    constexpr uid_t kNobody = 65534;
    QTemporaryDir dir;
    FilePrivateKeyStore store(dir.filePath(QStringLiteral("key")));
    runAsync(store.write(Bytes(32, 7)));
    ASSERT_EQ(::chown(QFile::encodeName(store.path()).constData(), kNobody, kNobody), 0);
    // Root can still read this file, so the refusal comes from the ownership check and not from
    // the system. The message names the owner's uid.
    expectRefused(store, "belongs to another user (uid 65534)");
}

TEST(PrivateKeyStoreSelection, EnvironmentAndDisplayChooseTheBackend) {
    struct Case {
        const char* name;
        QString keyFile;
        QString headless;
        bool withoutDisplay;
        // Also the probe's answer. A case without a value demands that the choice is made before
        // the probe is needed.
        std::optional<bool> secretService; // none: must not be asked
        std::optional<QString> filePath;   // none: the keyring
        const char* why;
    };
    const QString defaultFile = defaultIdentityKeyFilePath();
    // The order of choice, traced: a named key file wins at once, then ZIB_HEADLESS, then a
    // display leads to the keyring, and only without a display is the Secret Service probed.
    // Values are trimmed and " True " counts whatever its case, but "yes" does not, and a blank
    // key file counts as none.
    const Case cases[] = {
        {"key file named", QStringLiteral("  /tmp/x/key "), QString(), true, std::nullopt,
         QStringLiteral("/tmp/x/key"), "ZIB_IDENTITY_KEY_FILE"},
        {"headless by choice", QString(), QStringLiteral(" True "), false, std::nullopt, defaultFile,
         "ZIB_HEADLESS is set"},
        {"blank key file, unknown flag", QStringLiteral("   "), QStringLiteral("yes"), false, std::nullopt,
         std::nullopt, "Secret Service"},
        {"a desktop", QString(), QString(), false, std::nullopt, std::nullopt, "Secret Service"},
        {"a server", QString(), QString(), true, false, defaultFile, "no display and no Secret Service"},
        {"no display, keyring reachable", QString(), QString(), true, true, std::nullopt, "Secret Service"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("ZIB_IDENTITY_KEY_FILE"), c.keyFile);
        environment.insert(QStringLiteral("ZIB_HEADLESS"), c.headless);
        bool asked = false;
        const auto choice = choosePrivateKeyStore(environment, c.withoutDisplay, [&] {
            asked = true;
            return c.secretService.value_or(false);
        });
        // The probe has to run in the last two cases and in no other.
        EXPECT_EQ(asked, c.secretService.has_value());
        EXPECT_TRUE(choice.description.contains(QLatin1String(c.why))) << choice.description.toStdString();
        // The cast gives null for another kind of store, which is how the two backends are told
        // apart.
        const auto* file = dynamic_cast<FilePrivateKeyStore*>(choice.store.get());
        if (c.filePath) {
            ASSERT_NE(file, nullptr);
            EXPECT_EQ(file->path(), *c.filePath);
            EXPECT_TRUE(choice.description.contains(*c.filePath));
        } else {
            EXPECT_NE(dynamic_cast<KeychainPrivateKeyStore*>(choice.store.get()), nullptr);
        }
    }
    // The full default path depends on the machine, so only the application's folder in it is
    // checked.
    EXPECT_TRUE(defaultFile.contains(QStringLiteral("/ZIB Host/")));
}

} // namespace
