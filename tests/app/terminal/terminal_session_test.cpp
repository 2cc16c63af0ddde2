// Terminal sessions on real pseudo-terminals, through the manager.

#include "tests/app/terminal/terminal_manager_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>
#include <gtest/gtest.h>

using namespace zib;
using zibtest::waitUntil;

namespace {

// An exited child keeps its /proc entry until its parent has waited for it, so true means the
// process was also reaped.
bool processGone(pid_t pid) {
    return !QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid));
}

// The arguments as the kernel lists them, each ended by a zero byte; empty if the process is gone.
QByteArray commandLine(pid_t pid) {
    QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class TerminalSessionTest : public zibtest::TerminalManagerTest {
protected:
    // Everything the session's output stream delivers.
    QByteArray* collect(const std::shared_ptr<TerminalSession>& session) {
        // The listener and the fixture share the buffer, so the returned pointer stays valid for
        // the whole test, even after the session is gone.
        auto buffer = std::make_shared<QByteArray>();
        subscriptions.push_back(
            session->output().listen([buffer](const QByteArray& chunk) { *buffer += chunk; }));
        collected.push_back(buffer);
        return buffer.get();
    }

    QString logText() {
        // Waits for queued lines to be written, as the file is read directly. The path is there
        // because SetUp has initialised the log.
        zibtest::await(LogService::shared().flush());
        QFile file(*LogService::shared().logFilePath());
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    bool logContains(const QString& text) { return logText().contains(text); }

    std::vector<std::shared_ptr<QByteArray>> collected;
};

TEST_F(TerminalSessionTest, ShellWithoutShellVariableIsBashAsALoginShell) {
    // SHELL is missing just while the session is created and is put back before the first ASSERT
    // can leave the test.
    const QByteArray saved = qgetenv("SHELL");
    qunsetenv("SHELL");
    const QString id = manager().createSession();
    qputenv("SHELL", saved);
    const auto session = manager().session(id);
    ASSERT_TRUE(session && session->pid());
    // The length is given because of the zeros inside: 10 bytes for the path and its zero, 3 for
    // -l and its zero.
    EXPECT_EQ(commandLine(*session->pid()), QByteArray("/bin/bash\0-l\0", 13));
    EXPECT_TRUE(
        logContains(QStringLiteral("[%1] PTY started: /bin/bash (pid=%2)").arg(id).arg(*session->pid())));
    // A blank command counts as no command and starts the shell.
    EXPECT_EQ(TerminalSession::programFor(QStringLiteral("   ")), TerminalSession::_shellCommand());
}

TEST_F(TerminalSessionTest, CommandOutputReachesTheStreamAndTheEngineThenTheSessionGoes) {
    // The arguments are columns, command, rows. The command is split at runs of blanks, and printf
    // repeats its format for each argument left, so it prints [a][b], 6 bytes.
    const QString id = manager().createSession(80, QStringLiteral("  printf   [%s]  a   b  "), 24);
    // This reference keeps the session readable after the manager has dropped it.
    const auto session = manager().session(id);
    ASSERT_TRUE(session && session->pid());
    const pid_t pid = *session->pid();
    QByteArray* output = collect(session);
    // Those who stop listening when the session goes (the phones) have had its last output by then.
    QByteArray atDisposal;
    removers.push_back(manager().addDisposedListener([&](int, const QString&) { atDisposal = *output; }));
    ASSERT_TRUE(waitUntil([&] { return !manager().session(id); }));
    EXPECT_EQ(atDisposal, "[a][b]");
    EXPECT_EQ(session->controller().lineText(0), "[a][b]");
    EXPECT_EQ(session->outputOffset(), 6);
    // Gives late events a chance to run: the output must be neither extended nor delivered twice.
    zibtest::drainEvents();
    EXPECT_EQ(*output, "[a][b]");
    EXPECT_TRUE(session->isDisposed());
    EXPECT_TRUE(waitUntil([&] { return processGone(pid); }));
    EXPECT_TRUE(logContains(QStringLiteral("[%1] PTY exited").arg(id)));
    EXPECT_TRUE(logContains(QStringLiteral("Disposed session %1 (0 remaining)").arg(id)));
}

// A failed start still yields a session, active and with the reason on its first line; it is
// removed later, from the event loop, so the caller can look at it first.
TEST_F(TerminalSessionTest, ProgramThatCannotStartShowsWhyAndIsThenRemoved) {
    const QString id = manager().createSession(80, QStringLiteral("zib-no-such-program --flag"), 24);
    const auto session = manager().session(id);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->controller().lineText(0),
              "Failed to start terminal: zib-no-such-program: No such file or directory");
    EXPECT_EQ(manager().activeSessionId(), id);
    ASSERT_TRUE(waitUntil([&] { return !manager().session(id); }));
    EXPECT_FALSE(manager().activeSessionId());
    EXPECT_TRUE(logContains(
        QStringLiteral("[%1] Failed to start PTY: zib-no-such-program: No such file or directory").arg(id)));
}

TEST_F(TerminalSessionTest, ResizeFromTheHostViewReachesTheChild) {
    // The script blocks on read, so stty reports the size after the resize and not the one at the
    // start.
    const QString id = manager().createSession(80, script("read line\nstty size\nexec cat"), 24);
    const auto session = manager().session(id);
    ASSERT_TRUE(session);
    session->controller().resize(120, 40); // the view reports its grid
    // The view reports columns then rows, while the grid is kept as rows then columns, the order
    // stty prints.
    EXPECT_EQ(session->hostViewGrid(), (std::pair{40, 120}));
    // The view's resize is recorded first; this call passes it to the terminal. The newline below
    // then lets the script go on.
    session->applyHostViewSize();
    session->writeBytes("\n");
    QByteArray* output = collect(session);
    EXPECT_TRUE(waitUntil([&] { return output->contains("40 120"); })) << output->toStdString();
}

// The script prints its size at the start and again on each window change. A shell runs a trap
// after the current command ends, so the short sleeps keep the answer prompt.
TEST_F(TerminalSessionTest, OversizedGridsFromAPhoneAreBoundedNotWrapped) {
    // 65,576 rows would be 40 in the window size's 16 bits.
    const QString id = manager().createSession(
        70'000, script("stty size\ntrap 'stty size' WINCH\nwhile :; do sleep 0.1; done"), 24);
    const auto session = manager().session(id);
    ASSERT_TRUE(session);
    QByteArray* output = collect(session);
    // 70,000 columns are cut to 1000; kept in 16 bits they would have become 4464.
    ASSERT_TRUE(waitUntil([&] { return output->contains("24 1000"); })) << output->toStdString();
    session->resize(65'576, 90);
    EXPECT_TRUE(waitUntil([&] { return output->contains("1000 90"); })) << output->toStdString();
}

TEST_F(TerminalSessionTest, InputBeyondWhatTheProgramLeftUnreadIsDroppedWithOneLogLine) {
    const QString id = manager().createSession(80, QStringLiteral("sleep 60"), 24);
    const auto session = manager().session(id);
    ASSERT_TRUE(session);
    const QByteArray mebibyte(1 << 20, 'x');
    // sleep reads no input, so the buffer fills. Going past twice the limit in 1 MiB pieces makes
    // many writes fail, yet one log line is expected.
    for (qsizetype sent = 0; sent <= 2 * terminal::PtyProcess::kMaxWriteBufferBytes; sent += mebibyte.size()) {
        session->writeBytes(mebibyte);
    }
    const QString line = QStringLiteral("[%1] PTY input dropped: the program left %2 bytes unread")
                             .arg(id)
                             .arg(terminal::PtyProcess::kMaxWriteBufferBytes);
    EXPECT_EQ(logText().count(line), 1);
}

TEST_F(TerminalSessionTest, FloodIsPacedAndTheEventLoopStaysResponsive) {
    // 100 MB of full lines, as `yes` writes them for a long word.
    const QString data = QDir(scripts.path()).filePath("flood.txt");
    QFile file(data);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // 80 bytes a line make a block of 800,000 bytes, and 125 blocks make 100,000,000. With a
    // carriage return added to each line, 101,250,000 bytes are expected.
    const QByteArray line = QByteArray(79, 'y') + '\n';
    const QByteArray block = line.repeated(10'000);
    constexpr int kBlocks = 125;
    for (int i = 0; i < kBlocks; ++i) {
        file.write(block);
    }
    file.close();
    // The terminal sends every "\n" as "\r\n".
    const std::int64_t expected = std::int64_t(block.size() + 10'000) * kBlocks;

    // The sleep after cat keeps the session alive, so the manager can still be asked about it once
    // the output has ended.
    const QString id = manager().createSession(80, script("cat " + data.toUtf8() + "\nexec sleep 1000"), 24);
    const auto session = manager().session(id);
    ASSERT_TRUE(session);
    int ticks = 0;
    std::int64_t offsetAtLastTick = 0;
    std::int64_t mostBetweenTicks = 0;
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        ++ticks;
        // Counts the bytes handled between two timer ticks. A large number means the output kept
        // the event loop from serving anything else, whatever the machine's speed.
        mostBetweenTicks = std::max(mostBetweenTicks, session->outputOffset() - offsetAtLastTick);
        offsetAtLastTick = session->outputOffset();
    });
    timer.start(1);
    ASSERT_TRUE(waitUntil([&] { return session->outputOffset() >= expected; }, std::chrono::minutes(5)));
    timer.stop();

    EXPECT_EQ(session->outputOffset(), expected);
    // A chunk is accepted while the batch is still below its limit, so the peak may pass the
    // limit, but by less than one read.
    EXPECT_LT(session->outputBatcher().peakPendingBytes(),
              TerminalOutputBatcher::kMaxPendingBytes + terminal::PtyProcess::kReadChunkSize);
    // The timer kept firing: never more than a few batches went by without it,
    // however fast or slow the machine (more flushes per tick would need
    // several gigabytes per second through the engine).
    EXPECT_LE(mostBetweenTicks, 64 * TerminalOutputBatcher::kMaxPendingBytes) << ticks << " ticks";
    // Without ticks the largest gap would stay 0 and the check above would pass without having
    // measured anything.
    EXPECT_GT(ticks, 10);

    // The manager's copy of the output can trail the session's, so the offsets are compared once
    // it has caught up.
    ASSERT_TRUE(waitUntil([&] { return manager().headOffset(id) == session->outputOffset(); }));
    // The base is the offset of the oldest byte kept: when the ring buffer drops old output, it
    // moves up and the head stays the total.
    EXPECT_EQ(manager().baseOffset(id), manager().headOffset(id) - manager().ringBufferSnapshot(id)->size());
    EXPECT_LE(manager().ringBufferSnapshot(id)->size(), TerminalSessionManager::kRingBufferCapacity);
    EXPECT_TRUE(manager().ringBufferSnapshot(id)->endsWith((QByteArray(79, 'y') + "\r\n").repeated(2)));
}

TEST_F(TerminalSessionTest, SidsAndNumbersNeverRepeatAndTheActiveSessionMovesOnDispose) {
    std::vector<std::pair<int, QString>> disposed;
    int added = 0;
    removers.push_back(manager().addDisposedListener([&](int sid, const QString& id) {
        disposed.push_back({sid, id});
    }));
    const auto removeAdded = manager().addSessionAddedListener([&] { ++added; });

    const QString a = manager().createSession(80, QStringLiteral("cat"), 24);
    const QString b = manager().createSession(80, QStringLiteral("cat"), 24);
    const QString c = manager().createSession(80, QStringLiteral("cat"), 24);
    EXPECT_EQ(manager().activeSessionId(), a);
    EXPECT_EQ(added, 3);
    manager().disposeSession(b);
    // Numbers start at 1 because SetUp resets the manager, so b, the second session, has 2.
    EXPECT_EQ(disposed, (std::vector<std::pair<int, QString>>{{2, b}}));
    removeAdded();
    const QString d = manager().createSession(80, QStringLiteral("cat"), 24);
    EXPECT_EQ(added, 3);
    // The new session gets 4; the 2 that b gave up is not used again.
    EXPECT_EQ(manager().sidForSession(d), 4);
    EXPECT_EQ(manager().displayTitleFor(d), "Terminal 4");
    EXPECT_EQ(manager().sessionBySid(3)->sessionId(), c);
    EXPECT_FALSE(manager().sessionBySid(2));
    std::vector<int> sids;
    for (const auto& [sid, s] : manager().sidSessions()) {
        sids.push_back(sid);
    }
    EXPECT_EQ(sids, (std::vector<int>{1, 3, 4}));

    // The sessions left are a, c and d. With d gone there is none after it, so c before it takes
    // over; when a goes, c is the one after.
    manager().setActive(d);
    manager().disposeSession(d); // the last one: the one before becomes active
    EXPECT_EQ(manager().activeSessionId(), c);
    manager().setActive(a);
    manager().disposeSession(a); // the one after becomes active
    EXPECT_EQ(manager().activeSessionId(), c);
    manager().disposeSession(c);
    EXPECT_FALSE(manager().activeSessionId());
    manager().disposeSession(c); // unknown ids are ignored
    // b, d, a and c: disposing c a second time told the listeners nothing.
    EXPECT_EQ(disposed.size(), 4u);
    EXPECT_TRUE(logContains(QStringLiteral("Created session %1 (3 total)").arg(c)));
}

TEST_F(TerminalSessionTest, HoldersDecideWhoseInputAndResizesCount) {
    const QString id = manager().createSession(80, QStringLiteral("cat"), 24);
    const auto session = manager().session(id);
    int holderChanges = 0;
    int observed = 0;
    removers.push_back(manager().addHolderChangedListener([&] { ++holderChanges; }));
    removers.push_back(manager().addListener([&] { ++observed; }));

    // A new session is already held by the host, implicitly, so this changes nothing and must not
    // wake the listeners.
    manager().setHolder(id, "host", false); // unchanged
    EXPECT_EQ(holderChanges, 0);
    EXPECT_EQ(observed, 0);

    manager().setHolder(id, "phone-1", true);
    EXPECT_EQ(session->holder(), "phone-1");
    EXPECT_TRUE(session->holderExplicit());
    EXPECT_EQ(holderChanges, 1);
    EXPECT_EQ(observed, 1);
    EXPECT_TRUE(logContains(QStringLiteral("Session %1 held by phone-1 (explicit)").arg(id)));

    // While a phone holds it, what is typed in the host's view is dropped.
    QByteArray* output = collect(session);
    session->controller().sendCharacter(U'x');
    session->writeBytes("phone\n");
    // x was typed before phone was written, so once phone has been echoed, an x that got through
    // would be there too.
    ASSERT_TRUE(waitUntil([&] { return output->contains("phone\r\n"); }));
    EXPECT_FALSE(output->contains('x'));

    // Releasing returns it to the host, implicitly, without resizing.
    session->controller().resize(100, 30);
    // Takes the holder's name and not a session, so a phone that leaves can be released without
    // knowing what it held.
    manager().releaseHolder("phone-1");
    EXPECT_EQ(session->holder(), "host");
    EXPECT_FALSE(session->holderExplicit());
    EXPECT_EQ(holderChanges, 2);
    // The host already holds the session, but taking control turns the implicit hold into an
    // explicit one.
    manager().takeControlForHost(id);
    EXPECT_TRUE(session->holderExplicit());
    EXPECT_EQ(session->hostViewGrid(), (std::pair{30, 100}));
}

TEST_F(TerminalSessionTest, TitlesDirectoriesAndWaitingNotices) {
    // The shell's printf turns \033 and \007 into control bytes: progress on, progress off, then a
    // query for the cursor position. The end of the progress is what sets the session waiting.
    const QString id = manager().createSession(
        80, script("printf '\\033]9;4;1\\007\\033]9;4;0\\007\\033[6n'\nexec cat"), 24);
    const auto session = manager().session(id);
    // The progress report is removed and the engine answers the status query
    // while the output is fed: the notice stays pending.
    ASSERT_TRUE(waitUntil([&] { return session->turnState() == TerminalTurnState::waiting; }));
    EXPECT_TRUE(session->waitingNotificationPending());
    // Typing clears the notice, unlike the engine's own answer to the query, though both are input
    // to the program.
    session->controller().sendCharacter(U'k'); // the user types
    EXPECT_FALSE(session->waitingNotificationPending());

    auto& engine = session->controller();
    // A title is trimmed first, and one of blanks alone counts as none, so the numbered name is
    // shown.
    engine.write("\x1b]2;   \x07");
    EXPECT_FALSE(session->hasTerminalTitle());
    EXPECT_EQ(manager().displayTitleFor(id), "Terminal 1");
    engine.write("\x1b]2;  vim  \x07");
    EXPECT_EQ(session->title(), "vim");
    EXPECT_EQ(manager().displayTitleFor(id), "vim");

    const QString home = TerminalSession::_homeDirectory();
    engine.write(("\x1b]7;file://box" + home + "/my%20dir\x07").toUtf8());
    EXPECT_EQ(session->cwd(), home + "/my dir");
    EXPECT_EQ(session->displayCwd(), "~/my dir");
    engine.write(("\x1b]7;" + home + "\x07").toUtf8());
    EXPECT_EQ(session->displayCwd(), "~");
}

TEST(TerminalSessionStatic, ParsesReportedDirectoriesAndSplitsCommands) {
    struct Case {
        QString text;
        std::optional<QString> cwd;
    };
    // Quotes are removed as a pair: a lone quote is kept as text, while an empty pair leaves
    // nothing and gives no directory. A file URL with a host but no path gives none either.
    const Case cases[] = {
        {"", std::nullopt},
        {"file://host/Users/a%20b/c", "/Users/a b/c"},
        {"file:///tmp", "/tmp"},
        {"/plain/path", "/plain/path"},
        {"\"/quoted path\"", "/quoted path"},
        {"\"\"", std::nullopt},
        {"\"", "\""},
        {"file://host", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TerminalSession::_parseCwd(c.text), c.cwd) << c.text.toStdString();
    }
    // Tabs, newlines and repeated blanks all separate words, and the first word is the program.
    EXPECT_EQ(TerminalSession::programFor(QStringLiteral("\tvim  -u\n NONE ")),
              (std::pair{QStringLiteral("vim"), QStringList{"-u", "NONE"}}));
}

TEST(TerminalSessionStatic, EnvironmentCopiesTheListedVariablesAndSetsTerm) {
    qputenv("LANG", "C.UTF-8");
    // Set but empty: such a variable is expected to be left out, like SECRET_TOKEN, which is not
    // on the list.
    qputenv("LC_ALL", "");
    qputenv("COLORTERM", "truecolor");
    // A value that must not get through, as the shell is told the terminal type the engine
    // provides.
    qputenv("TERM", "dumb");
    qputenv("SECRET_TOKEN", "x");
    QStringList names;
    for (const auto& [name, value] : TerminalSession::_shellEnvironment()) {
        names << name;
        if (name == "TERM") {
            EXPECT_EQ(value, "xterm-256color");
        }
    }
    EXPECT_FALSE(names.contains("LC_ALL"));
    EXPECT_FALSE(names.contains("SECRET_TOKEN"));
    // The order is part of what is checked: the copied variables keep the list's order and TERM is
    // added after them.
    EXPECT_EQ(names.last(), "TERM");
    EXPECT_LT(names.indexOf("HOME"), names.indexOf("LANG"));
    EXPECT_LT(names.indexOf("LANG"), names.indexOf("COLORTERM"));
}

} // namespace
