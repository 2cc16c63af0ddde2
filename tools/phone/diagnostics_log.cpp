#include "tools/phone/diagnostics_log.h"

#include <QFile>
#include <QFileInfo>
#include <atomic>
#include <cstdio>
#include <glib.h>
#include <mutex>
#include <unistd.h>

namespace zibphone {
namespace {

std::atomic<bool> g_terminalRaw{false};
std::mutex g_mutex;
QString g_path; // set once, before any handler runs

void write(const QByteArray& line) {
    if (DiagnosticsLog::diverted() && DiagnosticsLog::append(g_path, line)) {
        return;
    }
    std::fprintf(stderr, "%s\n", line.constData());
    std::fflush(stderr);
}

GLogWriterOutput writeGLib(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
    if (!g_log_writer_default_would_drop(level, nullptr)) {
        gchar* text = g_log_writer_format_fields(level, fields, count, FALSE);
        write(QByteArray(text));
        g_free(text);
    }
    return G_LOG_WRITER_HANDLED;
}

void writeQt(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    write(qFormatLogMessage(type, context, message).toUtf8());
}

} // namespace

void DiagnosticsLog::install(const QString& path) {
    g_path = path;
    g_log_set_writer_func(writeGLib, nullptr, nullptr);
    qInstallMessageHandler(writeQt);
}

void DiagnosticsLog::setTerminalRaw(bool raw) {
    g_terminalRaw = raw;
}

bool DiagnosticsLog::diverted() {
    return g_terminalRaw && ::isatty(STDERR_FILENO);
}

bool DiagnosticsLog::append(const QString& path, const QByteArray& line) {
    std::lock_guard lock(g_mutex);
    if (path.isEmpty()) {
        return false;
    }
    if (QFileInfo(path).size() + line.size() + 1 > kMaxBytes) {
        const QString previous = path + QStringLiteral(".1");
        QFile::remove(previous);
        QFile::rename(path, previous);
    }
    QFile file(path);
    if (!file.open(QIODevice::Append | QIODevice::WriteOnly, QFile::ReadOwner | QFile::WriteOwner)) {
        return false;
    }
    return file.write(line + '\n') == line.size() + 1;
}

} // namespace zibphone
