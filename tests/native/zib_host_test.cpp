// Starts the real zib-host executable and checks its start-up as a user sees it.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Each test has a temporary home of its own, so the host does not touch the user's files and a log
// found there comes from this test.
class ZibHostTest : public ::testing::Test {
protected:
    // Starts from the system's environment and removes what would let the host reach the desktop
    // session the tests run in.
    QProcessEnvironment environment(bool headless) const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        if (headless) {
            // The blanks and capitals are deliberate: the host must accept the value in this form
            // too.
            env.insert(QStringLiteral("ZIB_HEADLESS"), QStringLiteral(" TRUE "));
        } else {
            // The variable may be set in the environment the tests were started from.
            env.remove(QStringLiteral("ZIB_HEADLESS"));
        }
        return env;
    }

    // Starts the host, waits until its output contains marker, then stops it
    // with SIGTERM. Returns everything it printed.
    QString runUntil(const QProcessEnvironment& env, const QString& marker) {
        QProcess host;
        host.setProcessEnvironment(env);
        // Merged, so the marker is found whichever stream the host writes it to.
        host.setProcessChannelMode(QProcess::MergedChannels);
        host.start(QStringLiteral(ZIB_HOST_BINARY), {});
        EXPECT_TRUE(host.waitForStarted());
        QString output;
        // The 20 seconds start anew with each piece of output. A marker that never comes just ends
        // the loop; the callers notice it in the returned text.
        while (!output.contains(marker) && host.waitForReadyRead(20000)) {
            output += QString::fromUtf8(host.readAll());
        }
        host.terminate();
        EXPECT_TRUE(host.waitForFinished(20000));
        // Collects what was printed between the marker and the exit.
        output += QString::fromUtf8(host.readAll());
        // A process killed by SIGTERM would count as crashed, so this requires the host to handle
        // the signal and return 0.
        EXPECT_EQ(host.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(host.exitCode(), 0);
        return output;
    }

    QTemporaryDir home;
};

TEST_F(ZibHostTest, VersionAndHelpPrintAndExit) {
    struct Case {
        const char* argument;
        const char* expected;
    };
    // The help text is recognised by its mention of the --version option.
    for (const Case c : {Case{"--version", "ZIB Host 0.1.0"}, Case{"--help", "--version"}}) {
        QProcess host;
        host.setProcessEnvironment(environment(true));
        host.start(QStringLiteral(ZIB_HOST_BINARY), {QString::fromLatin1(c.argument)});
        ASSERT_TRUE(host.waitForFinished(20000));
        EXPECT_EQ(host.exitCode(), 0);
        EXPECT_TRUE(host.readAllStandardOutput().contains(c.expected)) << c.argument;
    }
}

TEST_F(ZibHostTest, HeadlessStartLogsToConsoleAndFile) {
    const QString output = runUntil(environment(true), QStringLiteral("ZIB Host starting..."));
    EXPECT_TRUE(output.contains(QStringLiteral("Running headless (ZIB_HEADLESS is set)")));
    EXPECT_TRUE(output.contains(QStringLiteral(" [Main] ZIB Host starting...")));

    // Read after the host has ended, below the XDG_DATA_HOME set in environment().
    QFile log(home.filePath(QStringLiteral("data/ZIB Host/zibhost.log")));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_TRUE(log.readAll().contains(" [Main] ZIB Host starting...\n"));
}

TEST_F(ZibHostTest, WithoutADisplayItRunsHeadless) {
    // With neither ZIB_HEADLESS nor a display, the host must start all the same and give the other
    // reason.
    const QString output = runUntil(environment(false), QStringLiteral("ZIB Host starting..."));
    EXPECT_TRUE(output.contains(QStringLiteral("Running headless (no display could be opened)")));
}

} // namespace
