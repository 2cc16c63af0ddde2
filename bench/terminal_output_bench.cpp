// Terminal session output path: bytes per second from a child writing as fast
// as it can (cat of a file of full lines) through a session (pseudo-terminal
// read with acknowledgement, batching, turn-status scan, the libvterm engine,
// the output stream, the replay buffer), against the same child's output read
// raw from a pseudo-terminal with a plain blocking read loop in the same run.
// Then the cost of each stage, run alone on the very bytes the terminal
// delivered, to show where the time goes; and the engine against libvterm's
// own screen layer on the same bytes.

#include "app/terminal/offset_ring_buffer.h"
#include "app/terminal/terminal_output_batcher.h"
#include "app/terminal/terminal_session_manager.h"
#include "app/terminal/terminal_turn_status_parser.h"
#include "async/broadcast_stream.h"
#include "bench/support/pty_reference.h"
#include "terminal/terminal_engine.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <vterm.h>

namespace {

using Clock = std::chrono::steady_clock;
constexpr qsizetype kBatch = 64 * 1024;

double seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}
double mbPerSecond(double bytes, double secs) {
    return bytes / secs / 1e6;
}

double sessionPath(const QString& file, std::int64_t& bytes) {
    zib::TerminalSessionManager manager;
    QEventLoop loop;
    const auto start = Clock::now();
    std::shared_ptr<zib::TerminalSession> session;
    manager.addDisposedListener([&](int, const QString&) { loop.quit(); });
    session = manager.session(manager.createSession(80, QStringLiteral("cat ") + file, 24));
    loop.exec();
    bytes = session->outputOffset();
    return seconds(start);
}

double stage(const char* name, const QByteArray& data, const std::function<void(const QByteArray&)>& feed,
             const std::function<void()>& finish = {}) {
    const auto start = Clock::now();
    for (qsizetype i = 0; i < data.size(); i += kBatch) {
        feed(data.mid(i, kBatch));
    }
    if (finish) {
        finish();
    }
    const double secs = seconds(start);
    std::printf("  %-34s %9.1f MB/s\n", name, mbPerSecond(data.size(), secs));
    return secs;
}

// A feed into a fresh 80x24 libvterm terminal with its own screen layer, as
// a plain embedder of libvterm would have it.
std::function<void(const QByteArray&)> feedLibvtermScreen() {
    std::shared_ptr<VTerm> vt(vterm_new(zib::terminal::TerminalEngine::kDefaultRows,
                                        zib::terminal::TerminalEngine::kDefaultColumns),
                              vterm_free);
    vterm_set_utf8(vt.get(), 1);
    vterm_output_set_callback(
        vt.get(), [](const char*, std::size_t, void*) {}, nullptr);
    vterm_screen_reset(vterm_obtain_screen(vt.get()), 1);
    return [vt](const QByteArray& b) {
        vterm_input_write(vt.get(), b.constData(), static_cast<std::size_t>(b.size()));
    };
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const qsizetype megabytes = argc > 1 ? std::atoi(argv[1]) : 50;
    const int lineLength = argc > 2 ? std::atoi(argv[2]) : 79;
    QTemporaryDir dir;
    const QString file = zibbench::writeLines(dir.path(), megabytes, lineLength);

    double rawSecs = 0;
    const QByteArray delivered = zibbench::readRawPty(file, rawSecs);
    std::int64_t sessionBytes = 0;
    const double sessionSecs = sessionPath(file, sessionBytes);
    const double session = mbPerSecond(sessionBytes, sessionSecs);
    const double raw = mbPerSecond(delivered.size(), rawSecs);
    std::printf("session output path: %.1f MB/s (%lld bytes, lines of %d)\n", session,
                static_cast<long long>(sessionBytes), lineLength);
    std::printf("raw pseudo-terminal read: %.1f MB/s\n", raw);
    std::printf("ratio session/raw: %.3f\n", session / raw);

    std::printf("stages alone on the same %lld bytes, %lld-byte batches:\n",
                static_cast<long long>(delivered.size()), static_cast<long long>(kBatch));
    zib::TerminalTurnStatusParser parser([](zib::TerminalTurnState) {});
    const double parse = stage("turn-status scan", delivered, [&](const QByteArray& b) { parser.add(b); });
    zib::terminal::TerminalEngine engine;
    const double emulate =
        stage("terminal engine write", delivered, [&](const QByteArray& b) { engine.write(b); });
    zib::OffsetRingBuffer ring;
    const double keep = stage("replay buffer add", delivered, [&](const QByteArray& b) { ring.add(b); });
    qsizetype flushed = 0;
    zib::TerminalOutputBatcher batcher([&](const QByteArray& b) { flushed += b.size(); }, [] {});
    const double batch = stage("batcher merge (16 KiB reads)", delivered, [&](const QByteArray& b) {
        for (qsizetype i = 0; i < b.size(); i += 16 * 1024) {
            batcher.add(b.mid(i, 16 * 1024));
        }
        batcher.flushNow();
    });
    zib::BroadcastStream<QByteArray> stream;
    qsizetype received = 0;
    auto subscription = stream.listen([&](const QByteArray& b) { received += b.size(); });
    const double deliver = stage(
        "output stream delivery", delivered, [&](const QByteArray& b) { stream.add(b); },
        [&] { QCoreApplication::sendPostedEvents(); });
    const double total = parse + emulate + keep + batch + deliver;
    std::printf("  share of the in-process work: engine %.0f%%, scan %.0f%%, batcher %.0f%%, stream %.0f%%, "
                "replay buffer %.0f%%\n",
                100 * emulate / total, 100 * parse / total, 100 * batch / total, 100 * deliver / total,
                100 * keep / total);
    std::printf("  in-process work %.2f s of the session's %.2f s; the raw read took %.2f s\n", total,
                sessionSecs, rawSecs);

    // The engine keeps its own screen on libvterm's state layer; libvterm's
    // screen layer, fed the same bytes, is the reference.
    std::printf("the engine against libvterm's screen layer on the same bytes:\n");
    const double reference = stage("libvterm screen layer (reference)", delivered, feedLibvtermScreen());
    std::printf("  ratio engine/reference: %.2f\n", reference / emulate);
    const QByteArray shortLines = QByteArray("y\r\n").repeated(1 << 20);
    zib::terminal::TerminalEngine scroller;
    const double shortEngine =
        stage("engine write, 1-character lines", shortLines, [&](const QByteArray& b) { scroller.write(b); });
    const double shortReference =
        stage("libvterm screen layer, 1-character lines", shortLines, feedLibvtermScreen());
    std::printf("  ratio engine/reference: %.2f\n", shortReference / shortEngine);
    return 0;
}
