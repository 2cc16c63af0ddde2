#pragma once

#include "tests/support/wait_until.h"

#include <QByteArray>
#include <QObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <chrono>

namespace zibtest {

// The process of a test X client program (tests/support/x_*.cpp) that takes
// one command a line on standard input and answers each with one line on
// standard output: it starts the program on a test's X server, sends
// commands and waits for their answers, keeps what the program writes to
// standard error, and makes it quit. Lines that do not start with the
// answer prefix are reports the program makes on its own. The wrappers of
// the programs (AppWindowProcess, PatternWindowProcess,
// InputRecorderProcess) build their commands on it.
class XClientProcess {
public:
    // environment: the X server's (XServer::environment(), with DISPLAY).
    // answerPrefix: what starts an answer line, left out of the answer; with
    // an empty prefix every line is an answer.
    XClientProcess(const QProcessEnvironment& environment, QString binary, QString answerPrefix = {})
        : _binary(std::move(binary))
        , _answerPrefix(std::move(answerPrefix)) {
        _process.setProcessEnvironment(environment);
        QObject::connect(&_process, &QProcess::readyReadStandardOutput, [this] { readLines(); });
        QObject::connect(&_process, &QProcess::readyReadStandardError,
                         [this] { _errorOutput += QString::fromUtf8(_process.readAllStandardError()); });
    }
    XClientProcess(const XClientProcess&) = delete;
    XClientProcess& operator=(const XClientProcess&) = delete;
    ~XClientProcess() { quit(); }

    bool start() {
        _process.start(_binary, {});
        return _process.waitForStarted(10000);
    }

    // Sends one command line and waits for its answer: the answer,
    // "(no answer)" when none came in time, "(not running)" when the program
    // is not running.
    QString ask(const QString& command, std::chrono::milliseconds timeout) {
        if (_process.state() != QProcess::Running) {
            _lastAnswer = QStringLiteral("(not running)");
            return _lastAnswer;
        }
        _process.write((command + QLatin1Char('\n')).toUtf8());
        return nextAnswer(timeout);
    }

    // Waits for the answer the program gives unasked (a greeting once it is
    // ready); "(no answer)" when none came in time.
    QString nextAnswer(std::chrono::milliseconds timeout) {
        // Answers come one a line in the order they are expected; a late
        // answer to a command that timed out is not taken for a later one's.
        ++_expected;
        (void)waitUntil([&] { return _answers.size() >= _expected || !isRunning(); }, timeout);
        _lastAnswer =
            _answers.size() >= _expected ? _answers.at(_expected - 1) : QStringLiteral("(no answer)");
        return _lastAnswer;
    }

    // Sends quit and waits for the program to exit; its exit code (-1 when it
    // crashed or had to be killed).
    int quit() {
        if (_process.state() != QProcess::NotRunning) {
            _process.write("quit\n");
            _process.closeWriteChannel();
            if (!_process.waitForFinished(10000)) {
                _process.kill();
                _process.waitForFinished(10000);
                return -1;
            }
        }
        return _process.exitStatus() == QProcess::NormalExit ? _process.exitCode() : -1;
    }

    bool isRunning() const { return _process.state() != QProcess::NotRunning; }
    qint64 pid() const { return _process.processId(); }
    // The answer to the last command ("(not running)", "(no answer)" when
    // there was none).
    QString lastAnswer() const { return _lastAnswer; }
    // Every line so far that is not an answer.
    const QStringList& reports() const { return _reports; }
    // What the program wrote to standard error: why it exited, and its notes.
    QString errorOutput() const { return _errorOutput; }

private:
    void readLines() {
        _pending += _process.readAllStandardOutput();
        for (qsizetype end = _pending.indexOf('\n'); end >= 0; end = _pending.indexOf('\n')) {
            const QString line = QString::fromUtf8(_pending.left(end));
            _pending.remove(0, end + 1);
            if (line.startsWith(_answerPrefix)) {
                _answers << line.mid(_answerPrefix.size());
            } else {
                _reports << line;
            }
        }
    }

    QString _binary;
    QString _answerPrefix;
    QByteArray _pending; // output after the last complete line
    QStringList _answers;
    QStringList _reports;
    qsizetype _expected = 0; // answers asked for or awaited so far
    QString _lastAnswer;
    QString _errorOutput;
    QProcess _process; // last: its handlers write the fields above
};

} // namespace zibtest
