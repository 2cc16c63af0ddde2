#pragma once

#include "app/core/app_paths.h"
#include "async/future.h"
#include "async/serial_worker.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace zib {

// The application's diagnostic log: every line goes to standard output at once
// and is appended to "zibhost.log" in the application-support folder
// "ZIB Host", rotated at 1 MiB into one backup "zibhost.log.1". The folder
// is private to the user (0700) and both files are 0600, whatever the umask
// and whatever an earlier run left.
//
// All file work runs on one background worker in the order it was asked for,
// so logging never blocks the event loop and lines never change order. Lines
// logged while earlier lines are still being written are appended together
// with them, each checked for rotation before it is written.
class LogService {
public:
    using DirectoryProvider = std::function<QString()>;
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    static constexpr qint64 kRotationSize = 1'048'576;
    static inline const QString kLogFileName = QStringLiteral("zibhost.log");
    static inline const QString kBackupFileName = QStringLiteral("zibhost.log.1");

    static LogService& shared();

    explicit LogService(DirectoryProvider applicationSupportDirectory = platformApplicationSupportDirectory,
                        Clock clock = std::chrono::system_clock::now);
    ~LogService();
    LogService(const LogService&) = delete;
    LogService& operator=(const LogService&) = delete;

    // Writes the line to standard output and queues its file append. Never
    // fails towards the caller.
    void log(const QString& message, const std::optional<QString>& source = std::nullopt);

    // Creates the log folder, narrows the modes of the folder and of existing
    // log files, and starts file logging; does nothing when already
    // initialised; on failure logging stays console-only.
    QCoro::Task<void> initialize();

    std::optional<QString> logFilePath() const;

    QCoro::Task<QString> getLogs();
    QCoro::Task<qint64> getLogSize();
    QCoro::Task<void> clearLogs();
    // Puts getLogs() on the clipboard; false when the process has no clipboard
    // (a host running without a display).
    QCoro::Task<bool> copyToClipboard();

    // Completes when every line logged so far has been written to the file.
    Future<void> flush();

private:
    struct Batch;

    // Queues a file job after everything logged so far.
    template <typename R>
    Future<R> runInOrder(std::function<R()> job);

    DirectoryProvider _applicationSupportDirectory;
    Clock _clock;

    mutable std::mutex _mutex; // guards the three fields below (log may be called from any thread)
    bool _initialized = false;
    std::optional<QString> _logFile;
    std::shared_ptr<Batch> _openBatch; // lines not yet taken by the worker, if no job is queued after them

    SerialWorker _worker; // declared last: drains before the fields above go away
};

// Logs through LogService::shared(): the way application code logs.
void hlog(const QString& message, const std::optional<QString>& source = std::nullopt);

} // namespace zib
