/*
 * Runs the log service against a temporary folder and checks the files it leaves: their names,
 * modes, contents and rotation. A test usually initialises the service, prepares files directly on
 * disk, logs, and waits with flush() before it reads, since the lines are not certain to be on
 * disk earlier. The current file and one backup are the only state, and sizes are set up by
 * writing filler bytes instead of logging that much.
 */
#include "app/core/log_service.h"
#include "tests/support/async_test.h"
#include "tests/support/file_mode.h"

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace zib;
using zibtest::runAsync;

namespace {

class LogServiceTest : public ::testing::Test {
protected:
    QString folder() const { return QDir(support.path()).filePath(QStringLiteral("ZIB Host")); }
    QString current() const { return QDir(folder()).filePath(QStringLiteral("zibhost.log")); }
    QString backup() const { return QDir(folder()).filePath(QStringLiteral("zibhost.log.1")); }

    // A file that cannot be opened reads as empty, so tests that care about absence check for
    // existence separately.
    static QByteArray read(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    static void write(const QString& path, const QByteArray& content) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    }
    // A failed ASSERT leaves only this helper, not the test that called it.
    void initialize() {
        runAsync(service.initialize());
        ASSERT_EQ(service.logFilePath(), current());
    }
    void flush() { zibtest::await(service.flush()); }

    // Declared before the service, whose callback reads it, so that the folder outlives the
    // service on destruction.
    QTemporaryDir support;
    LogService service{[this] { return support.path(); }};
};

// The flush also shows that waiting ends when there is no file to write to.
TEST_F(LogServiceTest, BeforeInitializeOnlyTheConsoleIsWritten) {
    service.log(QStringLiteral("early"), QStringLiteral("Main"));
    flush();
    EXPECT_FALSE(service.logFilePath().has_value());
    EXPECT_FALSE(QDir(folder()).exists());
    EXPECT_EQ(runAsync(service.getLogs()), QStringLiteral("(Log file not available)"));
    EXPECT_EQ(runAsync(service.getLogSize()), 0);
}

TEST_F(LogServiceTest, FailedInitializeStaysConsoleOnly) {
    write(QDir(support.path()).filePath(QStringLiteral("blocker")), "not a folder");
    // The support path is a regular file here, so no folder can be created below it.
    LogService blocked([this] { return QDir(support.path()).filePath(QStringLiteral("blocker")); });
    runAsync(blocked.initialize());
    EXPECT_FALSE(blocked.logFilePath().has_value());
    blocked.log(QStringLiteral("console only"));
    EXPECT_EQ(runAsync(blocked.getLogs()), QStringLiteral("(Log file not available)"));
}

TEST_F(LogServiceTest, InitializeCreatesTheFolderWithItsSpaceAndAppendsLines) {
    initialize();
    EXPECT_TRUE(QDir(folder()).exists());
    service.log(QStringLiteral("one"), QStringLiteral("Main"));
    service.log(QStringLiteral("two"));
    flush();
    const QList<QByteArray> lines = read(current()).split('\n');
    // Two lines that each end in a newline split into three parts, the last one empty.
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(lines[0].endsWith(" [Main] one"));
    EXPECT_TRUE(lines[1].endsWith(" two"));
    // A double space would be the trace of a tag left empty instead of omitted.
    EXPECT_FALSE(lines[1].contains("  "));
    EXPECT_TRUE(lines[2].isEmpty());
}

// The umask of the process for one scope.
class ScopedUmask {
public:
    // umask() returns the mask it replaces, which the destructor sets again, also when an ASSERT
    // leaves the test early.
    explicit ScopedUmask(mode_t mask)
        : _saved(::umask(mask)) {}
    ~ScopedUmask() { ::umask(_saved); }

private:
    mode_t _saved;
};

TEST_F(LogServiceTest, NewFolderAndFilesArePrivateWhateverTheUmask) {
    // With a mask of 0 the system removes no permission bits, so the private modes can only come
    // from the service.
    const ScopedUmask permissive(0);
    initialize();
    service.log(QStringLiteral("first"));
    flush();
    EXPECT_EQ(zibtest::fileMode(folder()), 0700u);
    EXPECT_EQ(zibtest::fileMode(current()), 0600u);

    // Filling the file up to the limit makes the next line rotate, which creates a new current
    // file whose mode is checked as well.
    write(current(), QByteArray(LogService::kRotationSize, 'r'));
    service.log(QStringLiteral("after rotation"));
    flush();
    EXPECT_EQ(zibtest::fileMode(backup()), 0600u);
    EXPECT_EQ(zibtest::fileMode(current()), 0600u);
}

TEST_F(LogServiceTest, InitializeNarrowsWhatAnEarlierRunLeftReadable) {
    ASSERT_TRUE(QDir().mkpath(folder()));
    // chmod sets the wide modes explicitly, because those given at creation would depend on the
    // umask of the test run.
    ASSERT_EQ(::chmod(QFile::encodeName(folder()).constData(), 0755), 0);
    for (const QString& path : {current(), backup()}) {
        write(path, "old line\n");
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0644), 0);
    }
    initialize();
    EXPECT_EQ(zibtest::fileMode(folder()), 0700u);
    EXPECT_EQ(zibtest::fileMode(current()), 0600u);
    EXPECT_EQ(zibtest::fileMode(backup()), 0600u);
    service.log(QStringLiteral("appended"));
    flush();
    EXPECT_TRUE(read(current()).startsWith("old line\n"));
}

TEST_F(LogServiceTest, RotatesAtExactlyOneMebibyte) {
    struct Case {
        qint64 existingSize;
        bool rotates;
    };
    // The size is compared before a line is added: one byte below the limit the line is still
    // appended, although the file then passes it, and at exactly the limit the file rotates first.
    for (const Case c : {Case{LogService::kRotationSize - 1, false}, Case{LogService::kRotationSize, true}}) {
        SCOPED_TRACE(c.existingSize);
        initialize();
        // Both rounds share one folder, so the files of the first are removed before the second.
        runAsync(service.clearLogs());
        write(current(), QByteArray(c.existingSize, 'x'));
        service.log(QStringLiteral("next"));
        flush();
        if (c.rotates) {
            EXPECT_EQ(QFile(backup()).size(), c.existingSize);
            EXPECT_TRUE(read(current()).endsWith(" next\n"));
            EXPECT_EQ(read(current()).count('\n'), 1);
        } else {
            EXPECT_FALSE(QFile::exists(backup()));
            EXPECT_TRUE(read(current()).startsWith(QByteArray(c.existingSize, 'x')));
        }
    }
}

TEST_F(LogServiceTest, RotationReplacesTheOldBackupSoThereIsOnlyOne) {
    initialize();
    write(backup(), "old backup\n");
    write(current(), QByteArray(LogService::kRotationSize, 'y'));
    service.log(QStringLiteral("after"));
    flush();
    EXPECT_FALSE(read(backup()).contains("old backup"));
    EXPECT_EQ(QFile(backup()).size(), LogService::kRotationSize);
    EXPECT_FALSE(QFile::exists(current() + QStringLiteral(".2")));
    // Counting the files also catches a leftover under a name the test does not know.
    EXPECT_EQ(QDir(folder()).entryList(QDir::Files).size(), 2);
}

TEST_F(LogServiceTest, RotationInsideOneBatchOfLines) {
    initialize();
    write(current(), QByteArray(LogService::kRotationSize - 10, 'z'));
    for (int i = 0; i < 3; ++i) {
        service.log(QStringLiteral("line %1").arg(i));
    }
    flush();
    // The first line crosses the limit; the second is checked again and rotates.
    EXPECT_TRUE(read(backup()).endsWith(" line 0\n"));
    const QByteArray now = read(current());
    EXPECT_EQ(now.count('\n'), 2);
    EXPECT_TRUE(now.endsWith(" line 2\n"));
}

TEST_F(LogServiceTest, GetLogsJoinsBackupThenCurrentAndSizeSumsBoth) {
    initialize();
    write(backup(), "older\n");
    write(current(), "newer\n");
    EXPECT_EQ(runAsync(service.getLogs()), QStringLiteral("older\nnewer\n"));
    // Six bytes in each file, newlines included.
    EXPECT_EQ(runAsync(service.getLogSize()), 12);
}

TEST_F(LogServiceTest, NoLogsTextWhenBothFilesAreAbsentOrEmpty) {
    initialize();
    EXPECT_EQ(runAsync(service.getLogs()), QStringLiteral("(No logs)"));
    // Files that exist but are empty must give the same text as absent ones.
    write(current(), "");
    write(backup(), "");
    EXPECT_EQ(runAsync(service.getLogs()), QStringLiteral("(No logs)"));
}

TEST_F(LogServiceTest, ReadErrorIsReportedAsText) {
    initialize();
    ASSERT_TRUE(QDir().mkpath(current())); // a folder where the file should be
    EXPECT_TRUE(runAsync(service.getLogs()).startsWith(QStringLiteral("(Error reading logs: ")));
    EXPECT_TRUE(runAsync(service.getLogs()).endsWith(QLatin1Char(')')));
}

TEST_F(LogServiceTest, ClearLogsThenTheNextMessageRecreatesTheFile) {
    initialize();
    // There is no flush before clearing, so this line may still be waiting. The count of one line
    // at the end shows that it does not turn up in the new file.
    service.log(QStringLiteral("before"));
    write(backup(), "backup\n");
    runAsync(service.clearLogs());
    EXPECT_FALSE(QFile::exists(backup()));
    EXPECT_FALSE(QFile::exists(current()));
    EXPECT_EQ(service.logFilePath(), current());
    service.log(QStringLiteral("after"), QStringLiteral("Main"));
    flush();
    const QByteArray content = read(current());
    EXPECT_EQ(content.count('\n'), 1);
    EXPECT_TRUE(content.endsWith(" [Main] after\n"));
}

TEST_F(LogServiceTest, ManyLinesInOneTurnLandInOrder) {
    initialize();
    const int count = 5000;
    for (int i = 0; i < count; ++i) {
        service.log(QString::number(i));
        if (i == count / 2) {
            (void)service.getLogSize(); // a file job in the middle must not reorder lines
        }
    }
    flush();
    const QList<QByteArray> lines = read(current()).split('\n');
    // The extra part is the empty one after the last newline.
    ASSERT_EQ(lines.size(), count + 1);
    for (int i = 0; i < count; ++i) {
        // The space before the number keeps 112 from passing for 12.
        ASSERT_TRUE(lines[i].endsWith(" " + QByteArray::number(i))) << lines[i].constData();
    }
}

TEST_F(LogServiceTest, CopyToClipboardPutsTheLogText) {
    initialize();
    service.log(QStringLiteral("for the clipboard"));
    flush();
    EXPECT_TRUE(runAsync(service.copyToClipboard()));
    // Only the end is compared, since the line starts with the time of the run.
    EXPECT_TRUE(QGuiApplication::clipboard()->text().endsWith(QStringLiteral(" for the clipboard\n")));
}

} // namespace
