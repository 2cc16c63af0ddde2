// hlog throughput: lines per second through the log service (console and
// rotating file) against the same lines written with plain buffered stdio to
// a file, measured in the same run. Standard output goes to /dev/null for both
// so the figure is the log's own cost, not the terminal's.

#include "app/core/log_service.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

QString messageFor(int i) {
    return QStringLiteral("Sent terminal frame sid=%1 bytes=%2").arg(i % 7).arg(i);
}

double measureHlog(const QString& folder, int lines) {
    zib::LogService service([folder] { return folder; });
    QEventLoop loop;
    auto init = zib::spawn(service.initialize());
    init.onComplete([&] { loop.quit(); });
    loop.exec();

    const auto start = Clock::now();
    for (int i = 0; i < lines; ++i) {
        service.log(messageFor(i), QStringLiteral("Bench"));
    }
    auto flushed = service.flush();
    flushed.onComplete([&] { loop.quit(); });
    loop.exec();
    return lines / seconds(Clock::now() - start);
}

double measureStdio(const QString& folder, int lines) {
    const QByteArray path = QFile::encodeName(QDir(folder).filePath(QStringLiteral("stdio.log")));
    const auto start = Clock::now();
    std::FILE* file = std::fopen(path.constData(), "a");
    for (int i = 0; i < lines; ++i) {
        const QByteArray line = (QStringLiteral("2026-01-01T00:00:00.000 [Bench] ") + messageFor(i)).toUtf8();
        std::fprintf(file, "%s\n", line.constData());
    }
    std::fclose(file);
    return lines / seconds(Clock::now() - start);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int lines = argc > 1 ? std::atoi(argv[1]) : 200000;
    QTemporaryDir dir;

    std::fflush(stdout);
    const int savedStdout = ::dup(STDOUT_FILENO);
    const int devNull = ::open("/dev/null", O_WRONLY);
    ::dup2(devNull, STDOUT_FILENO);
    const double hlogRate = measureHlog(dir.path(), lines);
    const double stdioRate = measureStdio(dir.path(), lines);
    std::fflush(stdout);
    ::dup2(savedStdout, STDOUT_FILENO);

    std::printf("hlog:  %.0f lines/s (console + rotating file, %d lines)\n", hlogRate, lines);
    std::printf("stdio: %.0f lines/s (buffered fprintf to one file)\n", stdioRate);
    std::printf("ratio hlog/stdio: %.3f\n", hlogRate / stdioRate);
    return 0;
}
