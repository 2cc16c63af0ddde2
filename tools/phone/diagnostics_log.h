#pragma once

#include <QString>

namespace zibphone {

// Where zib-phone's library diagnostics go: the warnings of GLib, GStreamer,
// the ICE library and Qt. They are written to stderr, except while standard
// error is a terminal that zib-phone shell has put into raw mode: lines there
// would land in the middle of the remote screen, so they are appended to a
// log file instead (kept below kMaxBytes: a full file is moved to
// PATH.1 and a new one started).
class DiagnosticsLog {
public:
    static constexpr qint64 kMaxBytes = 1024 * 1024;

    // Installs the handlers for the whole process; path is the log file.
    static void install(const QString& path);
    // Whether the user's terminal is in raw mode; any thread.
    static void setTerminalRaw(bool raw);
    // The line's destination now: true for the log file.
    static bool diverted();
    // Appends one line to the log file; false when it cannot be written.
    static bool append(const QString& path, const QByteArray& line);
};

} // namespace zibphone
