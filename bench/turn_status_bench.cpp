// Turn-status parser throughput on typical terminal output (text with colour
// sequences, titles and prompt marks), against a memchr scan of the same bytes
// for ESC, the least any scanner of these sequences must do, in the same run.

#include "app/terminal/terminal_turn_status_parser.h"

#include <QByteArray>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

using Clock = std::chrono::steady_clock;

// Repeats a 208-byte unit holding nine ESC bytes: six colour sequences, one title and two prompt
// marks.
QByteArray sampleOutput(qsizetype megabytes) {
    const QByteArray unit = "\x1b[32muser@host\x1b[0m:\x1b[34m~/src\x1b[0m$ ls -la  \xe2\x9d\xaf done\r\n"
                            "drwxr-xr-x  5 user user  4096 Jan  1 12:00 \x1b[01;34mbuild\x1b[0m\r\n"
                            "\x1b]2;user@host: ~/src\x07\x1b]133;C\x07"
                            "-rw-r--r--  1 user user 12345 Jan  1 12:00 README.md\r\n\x1b]133;D;0\x07";
    // The division rounds down to whole units, so the text ends on a unit boundary. For 200 the
    // target is 209,715,200 bytes, which gives 1,008,246 units and 209,715,168 bytes.
    return unit.repeated(megabytes * (1 << 20) / unit.size());
}

} // namespace

int main(int argc, char** argv) {
    const qsizetype megabytes = argc > 1 ? std::atoi(argv[1]) : 200;
    const QByteArray data = sampleOutput(megabytes);
    constexpr qsizetype kChunk = 64 * 1024;

    int changes = 0;
    zib::TerminalTurnStatusParser parser([&](zib::TerminalTurnState) { ++changes; });
    auto start = Clock::now();
    for (qsizetype i = 0; i < data.size(); i += kChunk) {
        // The last chunk may be shorter, hence the min. Chunk edges ignore the unit: the first
        // one, at byte 65,536, lies 16 bytes into a unit and splits a colour reset between its "["
        // and its "0".
        parser.add(data.constData() + i, static_cast<std::size_t>(std::min(kChunk, data.size() - i)));
    }
    const double parserSecs = std::chrono::duration<double>(Clock::now() - start).count();

    std::size_t escapes = 0;
    start = Clock::now();
    for (qsizetype i = 0; i < data.size(); i += kChunk) {
        const char* p = data.constData() + i;
        const char* end = p + std::min(kChunk, data.size() - i);
        // memchr returns null when the rest of the chunk has no ESC, and that ends the loop.
        // Stepping past each hit keeps the same byte from being found again.
        while ((p = static_cast<const char*>(std::memchr(p, 0x1b, static_cast<std::size_t>(end - p))))) {
            ++escapes;
            ++p;
        }
    }
    const double scanSecs = std::chrono::duration<double>(Clock::now() - start).count();

    // Sizes are chosen in units of 1,048,576 bytes but rates are printed in units of 1,000,000.
    const double parserRate = data.size() / parserSecs / 1e6;
    const double scanRate = data.size() / scanSecs / 1e6;
    std::printf("turn-status parser: %.0f MB/s (%d changes)\n", parserRate, changes);
    std::printf("memchr ESC scan: %.0f MB/s (%zu escapes)\n", scanRate, escapes);
    std::printf("ratio parser/memchr: %.3f\n", parserRate / scanRate);
    return 0;
}
