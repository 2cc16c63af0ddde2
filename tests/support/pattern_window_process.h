#pragma once

#include "tests/support/wait_until.h"
#include "tests/support/x_pattern.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <chrono>

namespace zibtest {

// Runs zib_x_pattern_window (tests/support/x_pattern_window.cpp) on a test's
// X server and sends it commands; each call returns once the X server has
// drawn the picture. A test target that uses it calls
// zib_test_uses_x_pattern_window(<target>) in CMake, which builds the program
// and defines ZIB_X_PATTERN_WINDOW_BINARY.
//
//   PatternWindowProcess window(server.environment());
//   ASSERT_TRUE(window.start()) << window.errorOutput();
//   ASSERT_TRUE(window.bars()) << window.lastAnswer() << window.errorOutput();
class PatternWindowProcess {
public:
#ifdef ZIB_X_PATTERN_WINDOW_BINARY
    static QString defaultBinary() {
        return QStringLiteral(ZIB_X_PATTERN_WINDOW_BINARY);
    }
#else
    static QString defaultBinary() {
        return QStringLiteral("zib_x_pattern_window");
    }
#endif

    // environment: the X server's (XServer::environment(), with DISPLAY).
    explicit PatternWindowProcess(const QProcessEnvironment& environment, QString binary = defaultBinary())
        : _binary(std::move(binary)) {
        _process.setProcessEnvironment(environment);
        QObject::connect(&_process, &QProcess::readyReadStandardOutput,
                         [this] { _output += QString::fromUtf8(_process.readAllStandardOutput()); });
        QObject::connect(&_process, &QProcess::readyReadStandardError,
                         [this] { _errorOutput += QString::fromUtf8(_process.readAllStandardError()); });
    }
    PatternWindowProcess(const PatternWindowProcess&) = delete;
    PatternWindowProcess& operator=(const PatternWindowProcess&) = delete;
    ~PatternWindowProcess() {
        quit();
    }

    // Starts the program; its window is up when the first command is answered.
    bool start() {
        _process.start(_binary, {});
        return _process.waitForStarted(10000);
    }

    // Sends one command line and waits for its answer; true when it is "ok".
    bool send(const QString& command, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        if (_process.state() != QProcess::Running) {
            _lastAnswer = QStringLiteral("(not running)");
            return false;
        }
        // Answers come one a line in the order of the commands; a late
        // answer to a command that timed out is not taken for this one's.
        ++_sent;
        _process.write((command + QLatin1Char('\n')).toUtf8());
        (void)waitUntil([&] { return answers() >= _sent || _process.state() == QProcess::NotRunning; },
                        timeout);
        _lastAnswer = answers() >= _sent ? _output.split(QLatin1Char('\n')).at(_sent - 1)
                                         : QStringLiteral("(no answer)");
        return _lastAnswer == QLatin1String("ok");
    }

    bool bars() {
        return send(QStringLiteral("bars"));
    }
    bool fill(Rgb colour) {
        return send(QStringLiteral("fill %1 %2 %3").arg(int{colour.r}).arg(int{colour.g}).arg(int{colour.b}));
    }
    bool counter(int value) {
        return send(QStringLiteral("counter %1").arg(value));
    }
    // From now on the window follows the screen's size; returns once it
    // covers the screen as it is now and shows the current picture again.
    bool followScreenSize() {
        return send(QStringLiteral("resize"));
    }

    // Closes the window; the program's exit code (-1 when it crashed or had
    // to be killed).
    int quit() {
        if (_process.state() == QProcess::NotRunning) {
            return _process.exitStatus() == QProcess::NormalExit ? _process.exitCode() : -1;
        }
        _process.write("quit\n");
        _process.closeWriteChannel();
        if (!_process.waitForFinished(10000)) {
            _process.kill();
            _process.waitForFinished(10000);
            return -1;
        }
        return _process.exitStatus() == QProcess::NormalExit ? _process.exitCode() : -1;
    }

    bool isRunning() const {
        return _process.state() != QProcess::NotRunning;
    }
    // The answer to the last command ("ok", "error <reason>").
    QString lastAnswer() const {
        return _lastAnswer;
    }
    // What the program wrote to standard error: why it exited, size changes.
    QString errorOutput() const {
        return _errorOutput;
    }

private:
    qsizetype answers() const {
        return _output.count(QLatin1Char('\n'));
    }

    QString _binary;
    QString _output; // every answer so far, one a line
    qsizetype _sent = 0;
    QString _lastAnswer;
    QString _errorOutput;
    QProcess _process; // last: its handlers write the strings above
};

} // namespace zibtest
