#pragma once

#include <QString>
#include <cstdint>
#include <functional>

namespace zib {

// Logs the outcome of an operation that runs on every poll without letting a
// lasting failure fill the log: a failure is logged when it starts and when
// its text changes, and the end of a run of equal failures (the operation
// succeeded, or failed otherwise) is logged with its count:
//   "getWindows failed: <text>" ... "getWindows failed 3600 times"
// Main thread only (or one thread).
class RepeatedFailureLog {
public:
    using Log = std::function<void(const QString& line)>;

    RepeatedFailureLog(QString operation, Log log);

    void failed(const QString& text);
    void succeeded();

private:
    void endRun();

    QString _operation;
    Log _log;
    QString _text;
    std::uint64_t _count = 0; // failures in the current run, 0 while none
};

} // namespace zib
