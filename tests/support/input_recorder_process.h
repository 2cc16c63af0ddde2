#pragma once

#include "tests/support/wait_until.h"
#include "tests/support/x_client_process.h"

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <chrono>

namespace zibtest {

// Runs zib_x_input_recorder (tests/support/x_input_recorder.cpp) on a test's
// X server: a window over the whole screen, with the keyboard focus, that
// reports every pointer and key event it receives as one line. A test target
// that uses it calls zib_test_uses_x_input_recorder(<target>) in CMake, which
// builds the program and defines ZIB_X_INPUT_RECORDER_BINARY.
//
//   InputRecorderProcess recorder(server.environment());
//   ASSERT_TRUE(recorder.start()) << recorder.errorOutput();
//   ... post input ...
//   EXPECT_EQ(recorder.nextEvents(2), (QStringList{"press 1 10 20 0x0", "release 1 10 20 0x100"}));
class InputRecorderProcess : private XClientProcess {
public:
#ifdef ZIB_X_INPUT_RECORDER_BINARY
    static QString defaultBinary() {
        return QStringLiteral(ZIB_X_INPUT_RECORDER_BINARY);
    }
#else
    static QString defaultBinary() {
        return QStringLiteral("zib_x_input_recorder");
    }
#endif

    // environment: the X server's (XServer::environment(), with DISPLAY).
    explicit InputRecorderProcess(const QProcessEnvironment& environment, QString binary = defaultBinary())
        : XClientProcess(environment, std::move(binary), QStringLiteral("= ")) {}

    using XClientProcess::errorOutput;
    using XClientProcess::isRunning;

    // Starts the program; true once its window has the keyboard focus.
    bool start() {
        return XClientProcess::start() && nextAnswer(std::chrono::seconds(30)) == QLatin1String("ready");
    }

    // Sends one command line; its answer without "= ", "(no answer)" or
    // "(not running)".
    QString send(const QString& command, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        return ask(command, timeout);
    }

    // The next count events after those returned before, once they are all
    // there; fewer when the watchdog fires first.
    QStringList nextEvents(qsizetype count, std::chrono::milliseconds watchdog = std::chrono::seconds(20)) {
        (void)waitUntil([&] { return reports().size() >= _taken + count || !isRunning(); }, watchdog);
        const QStringList events = reports().mid(_taken, count);
        _taken += events.size();
        return events;
    }

    // Every event so far.
    QStringList events() const {
        return reports();
    }

private:
    qsizetype _taken = 0; // events nextEvents returned
};

} // namespace zibtest
