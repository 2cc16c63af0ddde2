// DiagnosticsLog: library warnings stay off a raw terminal and the file they
// go to instead stays bounded however much is written.

#include "tests/support/file_mode.h"
#include "tools/phone/diagnostics_log.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <unistd.h>

using zibphone::DiagnosticsLog;

namespace {

TEST(DiagnosticsLog, GoesToTheFileOnlyWhileStandardErrorIsTheRawTerminal) {
    DiagnosticsLog::setTerminalRaw(false);
    EXPECT_FALSE(DiagnosticsLog::diverted());
    DiagnosticsLog::setTerminalRaw(true);
    // A redirected standard error is no terminal: warnings may go there.
    EXPECT_EQ(DiagnosticsLog::diverted(), ::isatty(STDERR_FILENO) == 1);
    DiagnosticsLog::setTerminalRaw(false);
}

TEST(DiagnosticsLog, AFloodOfWarningsKeepsTheFileBoundedAndTheNewestLines) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("zib-phone.log"));
    const QByteArray filler(1000, 'w');
    const int lines = 3 * static_cast<int>(DiagnosticsLog::kMaxBytes / filler.size());
    for (int i = 0; i < lines; ++i) {
        ASSERT_TRUE(DiagnosticsLog::append(path, filler + QByteArray::number(i)));
    }
    for (const QString& file : {path, path + QStringLiteral(".1")}) {
        EXPECT_LE(QFile(file).size(), DiagnosticsLog::kMaxBytes) << file.toStdString();
        EXPECT_EQ(zibtest::fileMode(file), 0600u) << file.toStdString();
    }
    QFile log(path);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_TRUE(log.readAll().endsWith(filler + QByteArray::number(lines - 1) + '\n'));
}

} // namespace
