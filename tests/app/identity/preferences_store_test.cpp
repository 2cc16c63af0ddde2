/*
 * Exercises PreferencesStore on real files. A setter changes the value in memory at once and
 * returns a future that tells whether the file was written, so the tests look at both the
 * immediate read and what a reopened store finds. One test swaps in a write function that can
 * refuse, and another kills a separate writer process and opens what it left behind.
 */
#include "app/core/errors.h"
#include "app/identity/preferences_store.h"
#include "tests/support/async_test.h"
#include "tests/support/file_mode.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

using namespace zib;

namespace {

class PreferencesStoreTest : public ::testing::Test {
protected:
    // Neither folder exists when a test starts, so the store has to create them before a write can
    // land.
    QString path() const { return dir.filePath(QStringLiteral("nested/ZIB Host/preferences.json")); }
    QTemporaryDir dir;
};

TEST_F(PreferencesStoreTest, ValuesKeepTheirTypesAcrossReopen) {
    {
        auto store = PreferencesStore::open(path());
        (void)store->setBool(QStringLiteral("flag"), true);
        (void)store->setDouble(QStringLiteral("quality"), 2.0);
        (void)store->setString(QStringLiteral("text"), QStringLiteral("wörd"));
        // Only the last write is awaited, yet the reopened store must also find the three values
        // set before it.
        auto last = store->setStringList(QStringLiteral("list"), {QStringLiteral("a"), QStringLiteral("b")});
        EXPECT_TRUE(zibtest::await(last));
        EXPECT_EQ(store->getBool(QStringLiteral("flag")), true); // reads are immediate
    }
    auto store = PreferencesStore::open(path());
    EXPECT_EQ(store->getBool(QStringLiteral("flag")), true);
    EXPECT_EQ(store->getDouble(QStringLiteral("quality")), 2.0);
    EXPECT_EQ(store->getString(QStringLiteral("text")), QStringLiteral("wörd"));
    EXPECT_EQ(store->getStringList(QStringLiteral("list")), (QStringList{"a", "b"}));
    EXPECT_FALSE(store->getString(QStringLiteral("absent")));

    QFile file(path());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The fraction stays in the text, so the number is still a floating-point value when read
    // back.
    EXPECT_TRUE(file.readAll().contains("\"quality\": 2.0"));
    EXPECT_EQ(zibtest::fileMode(path()), 0600u);
}

TEST_F(PreferencesStoreTest, WrongTypeIsATypeErrorNotAConversion) {
    auto store = PreferencesStore::open(path());
    (void)store->setString(QStringLiteral("flag"), QStringLiteral("true"));
    (void)store->setStringList(QStringLiteral("mixed"), {QStringLiteral("x")});
    // The text "true" is not turned into a boolean, and no getter below converts what it finds
    // either.
    EXPECT_THROW(store->getBool(QStringLiteral("flag")), TypeError);
    EXPECT_THROW(store->getDouble(QStringLiteral("flag")), TypeError);
    EXPECT_THROW(store->getStringList(QStringLiteral("flag")), TypeError);
    EXPECT_THROW(store->getString(QStringLiteral("mixed")), TypeError);
}

TEST_F(PreferencesStoreTest, DamagedFileIsAFormatError) {
    // A cut-off object, valid JSON that is not an object, and an empty file. None of them may pass
    // as empty preferences, since the next write would then replace the user's data.
    for (const QByteArray& content : {QByteArray("{\"a\": "), QByteArray("[1, 2]"), QByteArray("")}) {
        QDir().mkpath(QFileInfo(path()).absolutePath());
        QFile file(path());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
        file.close();
        EXPECT_THROW(PreferencesStore::open(path()), FormatError) << content.constData();
    }
}

TEST_F(PreferencesStoreTest, FailedWriteIsReportedAndMemoryFallsBackToTheFile) {
    bool refuse = false;
    // The write function keeps a reference to refuse, which is declared before the store and so
    // outlives it.
    auto store = PreferencesStore::open(path(), [&refuse](const QString& target, const QByteArray& content) {
        if (refuse) {
            return false;
        }
        QFile file(target);
        return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
    });
    EXPECT_TRUE(zibtest::await(store->setString(QStringLiteral("k"), QStringLiteral("saved"))));
    refuse = true;
    // The new value shows until the write's result is in. After the refusal, memory returns to
    // "saved", the value the file still has.
    auto refused = store->setString(QStringLiteral("k"), QStringLiteral("lost"));
    EXPECT_EQ(store->getString(QStringLiteral("k")), QStringLiteral("lost"));
    EXPECT_FALSE(zibtest::await(refused));
    EXPECT_EQ(store->getString(QStringLiteral("k")), QStringLiteral("saved"));
    // A refused removal brings the key back in the same way.
    EXPECT_FALSE(zibtest::await(store->remove(QStringLiteral("k"))));
    EXPECT_TRUE(store->containsKey(QStringLiteral("k")));
}

TEST_F(PreferencesStoreTest, KilledWriterNeverLeavesAFileThatFailsToLoad) {
    for (int round = 0; round < 12; ++round) {
        QProcess writer;
        writer.start(QStringLiteral(PREFERENCES_WRITER), {path()});
        // The writer prints only after its first write has finished, so a file exists from here
        // on.
        ASSERT_TRUE(writer.waitForReadyRead(20000));
        // Waits of 0, 7, 14, 21, 28, 35, then 2, 9, 16, 23, 30 and 37 ms, as 42 % 40 starts over
        // at 2.
        QThread::msleep(round * 7 % 40); // kill at different points of a write
        writer.kill();
        ASSERT_TRUE(writer.waitForFinished(20000));
        auto store = PreferencesStore::open(path());
        const auto values = store->getStringList(QStringLiteral("values"));
        ASSERT_TRUE(values);
        ASSERT_EQ(values->size(), 2000);
        // Takes "round 3" from "round 3 value 0". The first and last value must share it, or two
        // writes got mixed. The added space keeps "round 1" from matching "round 12".
        const QString prefix = values->first().section(QLatin1Char(' '), 0, 1);
        EXPECT_TRUE(values->last().startsWith(prefix + QLatin1Char(' '))) << values->last().toStdString();
    }
    // Temporary files of killed writes are cleaned up when the store opens.
    EXPECT_EQ(QDir(QFileInfo(path()).absolutePath()).entryList(QDir::Files), QStringList{"preferences.json"});
}

} // namespace
