#pragma once

#include "tests/support/x_client_process.h"
#include "tests/support/x_pattern.h"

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
class PatternWindowProcess : private XClientProcess {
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
        : XClientProcess(environment, std::move(binary)) {}

    // What the program wrote to standard error: why it exited, size changes.
    using XClientProcess::errorOutput;
    using XClientProcess::isRunning;
    // The answer to the last command ("ok", "error <reason>").
    using XClientProcess::lastAnswer;
    // Closes the window; the program's exit code (-1 when it crashed or had
    // to be killed).
    using XClientProcess::quit;
    // Starts the program; its window is up when the first command is answered.
    using XClientProcess::start;

    // Sends one command line and waits for its answer; true when it is "ok".
    bool send(const QString& command, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        return ask(command, timeout) == QLatin1String("ok");
    }

    bool bars() {
        return send(QStringLiteral("bars"));
    }
    bool fill(Rgb colour) {
        return send(QStringLiteral("fill ") + channels(colour));
    }
    bool counter(int value) {
        return send(QStringLiteral("counter %1").arg(value));
    }
    // The colour bars moving sideways rate times a second until the next command.
    bool scroll(int rate) {
        return send(QStringLiteral("scroll %1").arg(rate));
    }
    // The screen in first; each button press on it then turns it to the
    // other colour, until the next command.
    bool toggleOnClick(Rgb first, Rgb second) {
        return send(QStringLiteral("toggle-on-click %1 %2").arg(channels(first), channels(second)));
    }
    // Raises the window above every other window and keeps it there, also
    // over windows mapped later.
    bool stayOnTop() {
        return send(QStringLiteral("on-top"));
    }
    // From now on the window follows the screen's size; returns once it
    // covers the screen as it is now and shows the current picture again.
    bool followScreenSize() {
        return send(QStringLiteral("resize"));
    }

private:
    // "R G B", as the commands take a colour.
    static QString channels(Rgb colour) {
        return QStringLiteral("%1 %2 %3").arg(int{colour.r}).arg(int{colour.g}).arg(int{colour.b});
    }
};

} // namespace zibtest
