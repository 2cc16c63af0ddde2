#include "app/core/errors.h"
#include "app/identity/file_private_key_store.h"
#include "app/identity/keychain_private_key_store.h"
#include "tests/support/async_test.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace zib;
using zib::protocol::Bytes;
using zibtest::runAsync;

namespace {

mode_t modeOf(const QString& path) {
    struct stat st {};
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
    return st.st_mode & 07777;
}

QByteArray contentOf(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(FilePrivateKeyStore, KeepsBase64InPrivateFilesAndReplacesAtomically) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("a/b/key"));
    FilePrivateKeyStore store(path);
    EXPECT_FALSE(runAsync(store.read()));

    const Bytes first(32, 0x11), second(32, 0x22);
    runAsync(store.write(first));
    runAsync(store.write(second));
    runAsync(store.writeBackup(first));
    EXPECT_EQ(runAsync(store.read()), second);
    EXPECT_EQ(contentOf(path), QByteArray::fromStdString(protocol::base64Encode(second)));
    EXPECT_EQ(contentOf(store.backupPath()), QByteArray::fromStdString(protocol::base64Encode(first)));
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(store.backupPath()), 0600u);
    EXPECT_EQ(modeOf(dir.filePath(QStringLiteral("a"))), 0700u);
    EXPECT_EQ(modeOf(dir.filePath(QStringLiteral("a/b"))), 0700u);

    runAsync(store.deleteItem());
    runAsync(store.deleteItem()); // nothing left to delete is fine
    EXPECT_FALSE(runAsync(store.read()));
    EXPECT_TRUE(QFile::exists(store.backupPath()));
}

TEST(FilePrivateKeyStore, RefusesAKeyFileOthersMayReadAndBadText) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("key"));
    FilePrivateKeyStore store(path);
    runAsync(store.write(Bytes(32, 1)));
    for (const mode_t mode : {0640, 0604, 0660}) {
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
        try {
            runAsync(store.read());
            FAIL() << "mode " << std::oct << mode;
        } catch (const ServiceError& e) {
            EXPECT_TRUE(e.message().contains(QStringLiteral("may be read by other users"))) << e.what();
        }
    }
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

TEST(PrivateKeyStoreSelection, EnvironmentChoosesTheBackend) {
    struct Case {
        QString keyFile;
        QString headless;
        std::optional<QString> filePath; // none: the keyring
    };
    const Case cases[] = {
        {QStringLiteral("  /tmp/x/key "), QString(), QStringLiteral("/tmp/x/key")},
        {QString(), QStringLiteral(" True "), defaultIdentityKeyFilePath()},
        {QStringLiteral("   "), QStringLiteral("yes"), std::nullopt},
        {QString(), QString(), std::nullopt},
    };
    for (const auto& c : cases) {
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("ZIB_IDENTITY_KEY_FILE"), c.keyFile);
        environment.insert(QStringLiteral("ZIB_HEADLESS"), c.headless);
        const auto store = createDefaultPrivateKeyStore(environment);
        const auto* file = dynamic_cast<FilePrivateKeyStore*>(store.get());
        if (c.filePath) {
            ASSERT_NE(file, nullptr);
            EXPECT_EQ(file->path(), *c.filePath);
        } else {
            EXPECT_NE(dynamic_cast<KeychainPrivateKeyStore*>(store.get()), nullptr);
        }
    }
    EXPECT_TRUE(defaultIdentityKeyFilePath().contains(QStringLiteral("/ZIB Host/")));
}

} // namespace
