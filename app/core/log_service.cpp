#include "app/core/log_service.h"

#include "app/core/log_line.h"

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zib {

struct LogService::Batch {
    std::mutex mutex;
    std::vector<std::string> lines;
    bool taken = false; // set once the worker has started writing this batch
};

namespace {

// The log can hold what the user would not show others (the live pairing
// code, phone names, server addresses): only its owner may read it.
constexpr mode_t kLogFileMode = 0600;
constexpr mode_t kLogFolderMode = 0700;

QString backupPathFor(const QString& logFile) {
    return QFileInfo(logFile).dir().filePath(LogService::kBackupFileName);
}

// Appends lines to the log file, rotating before every line that would land in
// a file of at least kRotationSize bytes. Lines between two rotations go out in
// one write. Errors lose the lines, silently.
void appendLines(const QString& logFile, const std::vector<std::string>& lines) {
    const QByteArray path = QFile::encodeName(logFile);
    const QByteArray backup = QFile::encodeName(backupPathFor(logFile));
    const auto openLog = [&] {
        return ::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogFileMode);
    };
    int fd = openLog();
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return;
    }
    off_t size = st.st_size; // the file's size once pending is written
    std::string pending;
    const auto writePending = [&] {
        for (size_t done = 0; done < pending.size();) {
            const ssize_t n = ::write(fd, pending.data() + done, pending.size() - done);
            if (n <= 0) {
                break;
            }
            done += static_cast<size_t>(n);
        }
        pending.clear();
    };
    for (const auto& line : lines) {
        if (size >= LogService::kRotationSize) {
            writePending();
            ::close(fd);
            ::unlink(backup.constData());
            ::rename(path.constData(), backup.constData());
            fd = openLog();
            if (fd < 0) {
                return;
            }
            size = 0;
        }
        pending += line;
        size += static_cast<off_t>(line.size());
    }
    writePending();
    ::close(fd);
}

// Creates the log folder (missing parents as the umask says, the folder itself
// private) and narrows the modes of a folder and files an earlier version left
// readable to others. False when the folder cannot be made.
bool prepareLogFolder(const QString& folder) {
    const QByteArray path = QFile::encodeName(folder);
    if (!QDir().mkpath(QFileInfo(folder).absolutePath()) ||
        (::mkdir(path.constData(), kLogFolderMode) != 0 && errno != EEXIST) || !QFileInfo(folder).isDir()) {
        return false;
    }
    // A folder or file that is not ours to change keeps its mode and is used anyway.
    ::chmod(path.constData(), kLogFolderMode);
    for (const QString& name : {LogService::kLogFileName, LogService::kBackupFileName}) {
        ::chmod(QFile::encodeName(QDir(folder).filePath(name)).constData(), kLogFileMode);
    }
    return true;
}

QString readLogs(const QString& logFile) {
    QByteArray content;
    for (const QString& path : {backupPathFor(logFile), logFile}) {
        QFile file(path);
        if (!file.exists()) {
            continue;
        }
        if (!file.open(QIODevice::ReadOnly)) {
            return QStringLiteral("(Error reading logs: ") + file.errorString() + QLatin1Char(')');
        }
        content += file.readAll();
    }
    if (content.isEmpty()) {
        return QStringLiteral("(No logs)");
    }
    return QString::fromUtf8(content);
}

qint64 sizeOfLogs(const QString& logFile) {
    qint64 total = 0;
    for (const QString& path : {backupPathFor(logFile), logFile}) {
        const QFileInfo info(path);
        if (info.exists()) {
            total += info.size();
        }
    }
    return total;
}

} // namespace

LogService& LogService::shared() {
    static LogService instance;
    return instance;
}

LogService::LogService(DirectoryProvider applicationSupportDirectory, Clock clock)
    : _applicationSupportDirectory(std::move(applicationSupportDirectory))
    , _clock(std::move(clock)) {}

LogService::~LogService() = default;

void LogService::log(const QString& message, const std::optional<QString>& source) {
    const QByteArray line = formatLogLine(_clock(), message, source).toUtf8() + '\n';
    std::fwrite(line.constData(), 1, line.size(), stdout);
    std::fflush(stdout);

    std::lock_guard lock(_mutex);
    if (!_logFile) {
        return;
    }
    if (_openBatch) {
        std::lock_guard batchLock(_openBatch->mutex);
        if (!_openBatch->taken) {
            _openBatch->lines.emplace_back(line.constData(), line.size());
            return;
        }
    }
    auto batch = std::make_shared<Batch>();
    batch->lines.emplace_back(line.constData(), line.size());
    _openBatch = batch;
    _worker.post([batch, logFile = *_logFile] {
        std::vector<std::string> lines;
        {
            std::lock_guard batchLock(batch->mutex);
            batch->taken = true;
            lines.swap(batch->lines);
        }
        appendLines(logFile, lines);
    });
}

template <typename R>
Future<R> LogService::runInOrder(std::function<R()> job) {
    std::lock_guard lock(_mutex);
    _openBatch.reset(); // later lines go after this job
    return _worker.run<R>(std::move(job));
}

QCoro::Task<void> LogService::initialize() {
    if (logFilePath()) {
        co_return;
    }
    const QString supportDirectory = _applicationSupportDirectory();
    if (supportDirectory.isEmpty()) {
        co_return;
    }
    const QString folder = QDir(supportDirectory).filePath(kAppFolderName);
    auto created = runInOrder<bool>([folder] { return prepareLogFolder(folder); });
    if (!co_await created) {
        co_return;
    }
    std::lock_guard lock(_mutex);
    if (!_initialized) {
        _initialized = true;
        _logFile = QDir(folder).filePath(kLogFileName);
    }
}

std::optional<QString> LogService::logFilePath() const {
    std::lock_guard lock(_mutex);
    return _logFile;
}

QCoro::Task<QString> LogService::getLogs() {
    const auto logFile = logFilePath();
    if (!logFile) {
        co_return QStringLiteral("(Log file not available)");
    }
    auto logs = runInOrder<QString>([path = *logFile] { return readLogs(path); });
    co_return co_await logs;
}

QCoro::Task<qint64> LogService::getLogSize() {
    const auto logFile = logFilePath();
    if (!logFile) {
        co_return 0;
    }
    auto size = runInOrder<qint64>([path = *logFile] { return sizeOfLogs(path); });
    co_return co_await size;
}

QCoro::Task<void> LogService::clearLogs() {
    const auto logFile = logFilePath();
    if (!logFile) {
        co_return;
    }
    auto cleared = runInOrder<void>([path = *logFile] {
        QFile::remove(backupPathFor(path));
        QFile::remove(path);
    });
    co_await cleared;
}

QCoro::Task<bool> LogService::copyToClipboard() {
    const QString text = co_await getLogs();
    auto* guiApp = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (guiApp == nullptr) {
        co_return false;
    }
    guiApp->clipboard()->setText(text);
    co_return true;
}

Future<void> LogService::flush() {
    return runInOrder<void>([] {});
}

void hlog(const QString& message, const std::optional<QString>& source) {
    LogService::shared().log(message, source);
}

} // namespace zib
