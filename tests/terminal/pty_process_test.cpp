/*
 * Runs real programs through PtyProcess and checks their output, input, start errors, flow control
 * and end. Started launches a program and installs handlers that collect what it delivers, and the
 * tests wait on those recorded fields. Whether a child has been reaped is read from /proc,
 * independently of what PtyProcess reports.
 */
#include "terminal/pty_process.h"
#include "tests/support/async_test.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <csignal>
#include <gtest/gtest.h>

using zib::terminal::PtyProcess;
using zibtest::waitUntil;

namespace {

// A child that has ended keeps its /proc entry until its parent waits for it, so a missing entry
// means reaped and not merely dead.
bool processGone(pid_t pid) {
    return !QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid));
}

// A started program with everything it delivered recorded.
struct Started {
    // When the start fails, process stays null, startError holds the reason and no handlers are
    // installed. The handlers capture this, so a Started must stay where it was constructed.
    explicit Started(PtyProcess::Options options) {
        auto started = PtyProcess::start(options);
        if (auto* error = std::get_if<QString>(&started)) {
            startError = *error;
            return;
        }
        process = std::move(std::get<std::unique_ptr<PtyProcess>>(started));
        process->setHandlers({
            [this](const QByteArray& chunk) {
                output += chunk;
                ++chunks;
                // Without the acknowledgement no further chunk arrives; a test clears the flag to
                // hold the output back.
                if (autoAcknowledge) {
                    process->acknowledgeRead();
                }
            },
            [this] { exited = true; },
            [this](const QString& error) { errors << error; },
            {},
        });
    }
    bool waitForExit() {
        return waitUntil([this] { return exited; });
    }

    std::unique_ptr<PtyProcess> process;
    QString startError;
    QByteArray output;
    int chunks = 0;
    bool autoAcknowledge = true;
    bool exited = false;
    QStringList errors;
};

PtyProcess::Options options(const QString& executable, const QStringList& arguments) {
    PtyProcess::Options o;
    o.executable = executable;
    o.arguments = arguments;
    o.environment = {{"PATH", "/usr/bin:/bin"}};
    o.workingDirectory = QDir::tempPath();
    return o;
}

TEST(PtyProcess, RunsTheProgramWithExactlyTheGivenEnvironmentAndDirectoryThenReapsIt) {
    QTemporaryDir dir;
    auto o = options("env", {});
    o.environment = {{"PATH", "/usr/bin:/bin"}, {"ZIB_ONLY", "one two"}};
    Started env(o);
    ASSERT_TRUE(env.process) << env.startError.toStdString();
    const pid_t pid = env.process->pid();
    ASSERT_TRUE(env.waitForExit());
    // The program writes plain newlines; the terminal's output processing turns each into \r\n.
    EXPECT_EQ(env.output, "PATH=/usr/bin:/bin\r\nZIB_ONLY=one two\r\n");
    EXPECT_TRUE(env.errors.isEmpty());
    EXPECT_TRUE(waitUntil([&] { return processGone(pid); }));

    o = options("pwd", {});
    o.workingDirectory = dir.path();
    Started pwd(o);
    ASSERT_TRUE(pwd.waitForExit());
    // pwd prints the path with symbolic links resolved, so the expected path must be resolved as
    // well.
    EXPECT_EQ(pwd.output, QFileInfo(dir.path()).canonicalFilePath().toUtf8() + "\r\n");
}

TEST(PtyProcess, ReportsProgramsThatCannotStart) {
    struct Case {
        PtyProcess::Options options;
        QString error;
    };
    // The program itself exists, so only the directory can fail, and the error has to name the
    // directory.
    auto badDirectory = options("true", {});
    badDirectory.workingDirectory = "/nonexistent/zib";
    const Case cases[] = {
        {options("zib-no-such-program", {}), "zib-no-such-program: No such file or directory"},
        {options("/nonexistent/program", {}), "/nonexistent/program: No such file or directory"},
        {options("/dev/null", {}), "/dev/null: Permission denied"},
        {badDirectory, "/nonexistent/zib: No such file or directory"},
    };
    for (const auto& c : cases) {
        Started run(c.options);
        EXPECT_FALSE(run.process);
        EXPECT_EQ(run.startError, c.error);
    }
}

TEST(PtyProcess, PassesArgumentsAsTheyAreAndInputAndSizeReachTheChild) {
    // The second "sh" becomes $0 and "a  b" becomes $1; its two spaces would not survive if the
    // arguments were joined and split again.
    Started run(options("sh", {"-c", "read line; echo \"[$line] $1\"; stty size", "sh", "a  b"}));
    ASSERT_TRUE(run.process);
    // The size first: the child reports it as soon as the line arrives.
    EXPECT_FALSE(run.process->resize(40, 120).has_value());
    run.process->write("typed\n");
    ASSERT_TRUE(run.waitForExit());
    // A search rather than an exact match, because the terminal may echo the typed line before the
    // child's own output. stty prints rows before columns.
    EXPECT_TRUE(run.output.contains("[typed] a  b\r\n40 120\r\n")) << run.output.toStdString();
}

TEST(PtyProcess, DeliversTheNextChunkOnlyAfterTheReadIsAcknowledged) {
    // Zero bytes contain no newline, so the terminal adds nothing and the final size can be
    // compared exactly.
    Started run(options("head", {"-c", "1000000", "/dev/zero"}));
    ASSERT_TRUE(run.process);
    run.autoAcknowledge = false;
    ASSERT_TRUE(waitUntil([&] { return run.chunks == 1; }));
    // Gives a second chunk the chance to turn up if one were sent without the acknowledgement.
    for (int i = 0; i < 50; ++i) {
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(run.chunks, 1);
    EXPECT_LE(run.output.size(), PtyProcess::kReadChunkSize);
    // The flag goes back on before the held read is acknowledged; otherwise the next chunk could
    // stay unacknowledged and the output would stall.
    run.autoAcknowledge = true;
    run.process->acknowledgeRead();
    ASSERT_TRUE(run.waitForExit());
    EXPECT_EQ(run.output.size(), 1'000'000);
}

TEST(PtyProcess, KilledOrDroppedChildrenAreTerminatedAndReaped) {
    // The sleep far outlasts the test, so an exit seen here comes from kill().
    Started killed(options("sleep", {"1000"}));
    ASSERT_TRUE(killed.process);
    const pid_t killedPid = killed.process->pid();
    killed.process->kill();
    ASSERT_TRUE(killed.waitForExit());
    EXPECT_TRUE(waitUntil([&] { return processGone(killedPid); }));

    Started dropped(options("sleep", {"1000"}));
    ASSERT_TRUE(dropped.process);
    // Saved first, as the object that knows the pid is destroyed on the next line. Its handlers
    // are no use after that, so only /proc is watched.
    const pid_t droppedPid = dropped.process->pid();
    dropped.process.reset();
    EXPECT_TRUE(waitUntil([&] { return processGone(droppedPid); }));
}

} // namespace
