// The host window's terminal view (offscreen platform, 80 x 24), each figure
// next to its reference measured in the same run:
//   1. output throughput: `cat` of a 100 MB file through a session shown in
//      a view, against the same session with no view;
//   2. keystroke to painted glyph, p50 and p99:
//      a. the engine and paint path alone: a key press into the view, the
//         echo written straight back into the engine, until the view has
//         painted it; against the floor of painting at all, a bare widget's
//         update of one row until it has painted;
//      b. through a session running `cat` (its line discipline echoes): the
//         key press until the view has painted the echo; against the raw
//         pseudo-terminal's echo round trip (write a byte, read its echo).

#include "app/terminal/terminal_session_manager.h"
#include "app/ui/terminal_view.h"
#include "bench/support/percentile.h"
#include "bench/support/pty_reference.h"
#include "terminal/terminal_engine.h"

#include <QApplication>
#include <QEventLoop>
#include <QKeyEvent>
#include <QPainter>
#include <QTemporaryDir>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using zibbench::percentile;

constexpr qsizetype kMegabytes = 100;
constexpr int kLineLength = 79;
constexpr int kKeystrokes = 300;
constexpr int kColumns = 80;
constexpr int kRows = 24;
// Between keystrokes: longer than a frame, so that each one finds the view
// idle, as typing does.
constexpr auto kTypingPause = std::chrono::milliseconds(25);
constexpr auto kWatchdog = std::chrono::seconds(10);

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}
double microseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::micro>(duration).count();
}

// Runs the event loop until done() holds or the watchdog fires; false then.
bool runUntil(const std::function<bool()>& done) {
    const auto deadline = Clock::now() + kWatchdog;
    while (!done()) {
        if (Clock::now() > deadline) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    }
    return true;
}

void pause(std::chrono::milliseconds duration) {
    QEventLoop loop;
    QTimer::singleShot(duration, &loop, &QEventLoop::quit);
    loop.exec();
}

// Records when each paint ended.
template <typename Widget>
class Timed : public Widget {
public:
    using Widget::Widget;
    int paints = 0;
    Clock::time_point lastPaint;

protected:
    void paintEvent(QPaintEvent* event) override {
        paintContent(event);
        lastPaint = Clock::now();
        ++paints;
    }

private:
    void paintContent(QPaintEvent* event) {
        if constexpr (std::is_same_v<Widget, QWidget>) {
            QPainter(this).fillRect(event->rect(), (paints % 2) ? Qt::black : Qt::darkGray);
        } else {
            Widget::paintEvent(event);
        }
    }
};
using TimedView = Timed<zib::TerminalView>;
using TimedWidget = Timed<QWidget>;

QSize sizeForGrid(const zib::TerminalFont& font) {
    return {kColumns * font.cellWidth() + 2 * zib::TerminalView::kMargin,
            kRows * font.cellHeight() + 2 * zib::TerminalView::kMargin};
}

void pressKey(QWidget& view) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
    QCoreApplication::sendEvent(&view, &press);
}

// ---- 1. Output throughput ----

// MB/s of `cat file` through a session, shown in a view or not; frames
// counts what the view painted.
double outputRate(const QString& file, bool withView, int& frames) {
    zib::TerminalSessionManager manager;
    QEventLoop loop;
    manager.addDisposedListener([&](int, const QString&) { loop.quit(); });
    const auto start = Clock::now();
    const auto session =
        manager.session(manager.createSession(kColumns, QStringLiteral("cat ") + file, kRows));
    std::unique_ptr<TimedView> view;
    if (withView) {
        view = std::make_unique<TimedView>(session->controller());
        auto subscription =
            session->output().listen([v = view.get()](const QByteArray&) { v->screenChanged(); });
        view->resize(sizeForGrid(view->terminalFont()));
        view->show();
        loop.exec();
        subscription.cancel();
        frames = view->paints;
    } else {
        loop.exec();
    }
    return static_cast<double>(session->outputOffset()) / secondsSince(start) / 1e6;
}

// ---- 2a. Engine and paint path ----

struct Latencies {
    std::vector<double> samples; // microseconds
    QString failure;
};

Latencies enginePath() {
    zib::terminal::TerminalEngine engine;
    QByteArray echo;
    engine.setCallbacks({.bytesToSend = [&](const QByteArray& bytes) { echo += bytes; },
                         .titleChanged = {},
                         .directoryChanged = {},
                         .gridResized = {}});
    TimedView view(engine);
    view.resize(sizeForGrid(view.terminalFont()));
    view.show();
    engine.write("\x1b[2 q"); // a steady cursor: only the keystrokes repaint
    Latencies result;
    for (int i = 0; i < kKeystrokes; ++i) {
        pause(kTypingPause);
        const int before = view.paints;
        const auto start = Clock::now();
        pressKey(view);
        engine.write(std::exchange(echo, {}));
        view.screenChanged();
        if (!runUntil([&] { return view.paints > before; })) {
            result.failure = QStringLiteral("the view did not paint keystroke %1").arg(i);
            return result;
        }
        result.samples.push_back(microseconds(view.lastPaint - start));
    }
    return result;
}

Latencies paintFloor() {
    TimedWidget widget;
    widget.setAttribute(Qt::WA_OpaquePaintEvent);
    widget.resize(sizeForGrid(zib::TerminalFont(zib::TerminalView::kFontSize)));
    widget.show();
    const int rowHeight = widget.height() / kRows;
    Latencies result;
    for (int i = 0; i < kKeystrokes; ++i) {
        pause(kTypingPause);
        const int before = widget.paints;
        const auto start = Clock::now();
        widget.update(0, (i % kRows) * rowHeight, widget.width(), rowHeight);
        if (!runUntil([&] { return widget.paints > before; })) {
            result.failure = QStringLiteral("the widget did not paint");
            return result;
        }
        result.samples.push_back(microseconds(widget.lastPaint - start));
    }
    return result;
}

// ---- 2b. Through a session ----

Latencies sessionPath() {
    zib::TerminalSessionManager manager;
    const auto session = manager.session(manager.createSession(kColumns, QStringLiteral("cat"), kRows));
    TimedView view(session->controller());
    auto subscription = session->output().listen([&](const QByteArray&) { view.screenChanged(); });
    view.resize(sizeForGrid(view.terminalFont()));
    view.show();
    auto& engine = session->controller();
    engine.write("\x1b[2 q");
    Latencies result;
    for (int i = 0; i < kKeystrokes; ++i) {
        pause(kTypingPause);
        if (i % (kColumns / 2) == 0) {
            // A new line now and then, so that cat's line never fills up.
            session->writeBytes("\r");
            pause(kTypingPause);
        }
        const int column = engine.cursorColumn();
        const auto start = Clock::now();
        pressKey(view);
        if (!runUntil([&] { return engine.cursorColumn() != column && view.lastPaint > start; })) {
            result.failure = QStringLiteral("the echo of keystroke %1 was not painted").arg(i);
            break;
        }
        result.samples.push_back(microseconds(view.lastPaint - start));
    }
    subscription.cancel();
    manager.disposeAll();
    return result;
}

// The physical limit: one byte written to a pseudo-terminal running cat until
// its echo is read back, with blocking calls.
Latencies rawPtyEcho() {
    Latencies result;
    int master = -1;
    winsize size{kRows, kColumns, 0, 0};
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid == 0) {
        ::execl("/bin/cat", "cat", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    for (int i = 0; i < kKeystrokes; ++i) {
        const char byte = (i % (kColumns / 2) == kColumns / 2 - 1) ? '\r' : 'a';
        const auto start = Clock::now();
        if (::write(master, &byte, 1) != 1) {
            result.failure = QStringLiteral("cannot write to the pseudo-terminal");
            break;
        }
        char echo[64];
        if (::read(master, echo, sizeof echo) <= 0) {
            result.failure = QStringLiteral("no echo from the pseudo-terminal");
            break;
        }
        result.samples.push_back(microseconds(Clock::now() - start));
        ::usleep(1000);
    }
    ::close(master);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return result;
}

void printLatencies(const char* name, const Latencies& ours, const char* referenceName,
                    const Latencies& reference) {
    const double p50 = percentile(ours.samples, 0.5), p99 = percentile(ours.samples, 0.99);
    const double r50 = percentile(reference.samples, 0.5), r99 = percentile(reference.samples, 0.99);
    std::printf("  %s over %zu keystrokes:\n", name, ours.samples.size());
    std::printf("    p50 %.0f us   %s %.0f us   ratio %.2f\n", p50, referenceName, r50, r50 / p50);
    std::printf("    p99 %.0f us   %s %.0f us   ratio %.2f\n", p99, referenceName, r99, r99 / p99);
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    QTemporaryDir dir;
    const QString file = zibbench::writeLines(dir.path(), kMegabytes, kLineLength);

    int frames = 0;
    const double bare = outputRate(file, false, frames);
    const auto viewStart = Clock::now();
    const double shown = outputRate(file, true, frames);
    const double viewSecs = secondsSince(viewStart);
    std::printf("terminal output through a session (%lld MB file, lines of %d, %dx%d):\n",
                static_cast<long long>(kMegabytes), kLineLength, kColumns, kRows);
    std::printf("  shown in a view %.1f MB/s (%d frames painted, %.0f per second)   no view %.1f MB/s\n",
                shown, frames, frames / viewSecs, bare);
    std::printf("  ratio view/no view %.2f (goal 0.80 or more)\n", shown / bare);

    std::printf("keystroke to painted glyph:\n");
    const Latencies engine = enginePath();
    const Latencies floor = paintFloor();
    const Latencies session = sessionPath();
    const Latencies raw = rawPtyEcho();
    for (const Latencies* result : {&engine, &floor, &session, &raw}) {
        if (!result->failure.isEmpty()) {
            std::printf("FAILED: %s\n", qPrintable(result->failure));
            return 1;
        }
    }
    printLatencies("engine and paint path (no pseudo-terminal)", engine, "bare widget repaint", floor);
    printLatencies("through a session running cat", session, "raw pseudo-terminal echo", raw);
    std::printf("(ratios: 1.0 = as good as the reference; throughput view/no view, times reference/ours)\n");
    return 0;
}
