/*
 * Builds the text of one log line: a local timestamp, an optional bracketed source and the
 * message. Source and message go through the same escaping, which works on single UTF-16 units and
 * leaves clean text as it is.
 */
#include "app/core/log_line.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace zib {

QString formatLocalTimestamp(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto sinceEpoch = duration_cast<microseconds>(time.time_since_epoch());
    auto seconds = duration_cast<std::chrono::seconds>(sinceEpoch);
    auto micros = (sinceEpoch - seconds).count();
    // duration_cast truncates towards zero. One microsecond before the epoch gives 0 seconds and
    // -1 micros, which becomes -1 seconds and 999999 micros.
    if (micros < 0) { // before 1970: floor, not truncate
        micros += 1'000'000;
        seconds -= std::chrono::seconds(1);
    }
    const std::time_t t = seconds.count();
    std::tm local{};
    // localtime_r fills the caller's own struct, so threads logging at the same time do not share
    // a result.
    localtime_r(&t, &local);
    char buffer[40];
    int n = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", local.tm_year + 1900,
                          local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                          static_cast<int>(micros / 1000));
    // 123456 micros print as ".123" and then "456", while 123000 stop at ".123". The zero padding
    // matters: 1005 must give ".001005".
    if (micros % 1000 != 0) {
        n += std::snprintf(buffer + n, sizeof buffer - n, "%03d", static_cast<int>(micros % 1000));
    }
    return QString::fromLatin1(buffer, n);
}

namespace {

bool isBidiControl(char16_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

bool needsEscape(char16_t c) {
    // None of these values is a surrogate, so characters stored as two units, such as emoji, pass
    // through whole.
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || isBidiControl(c);
}

void appendEscape(QString& out, char16_t c) {
    switch (c) {
    case u'\n':
        out += QLatin1String("\\n");
        return;
    case u'\r':
        out += QLatin1String("\\r");
        return;
    case u'\t':
        out += QLatin1String("\\t");
        return;
    default:
        out += QLatin1String("\\u") +
               QStringLiteral("%1").arg(static_cast<unsigned>(c), 4, 16, QLatin1Char('0')).toUpper();
    }
}

} // namespace

QString escapeLogText(const QString& text) {
    const auto first =
        std::find_if(text.cbegin(), text.cend(), [](QChar c) { return needsEscape(c.unicode()); });
    // Text with nothing to escape is returned without building a new string.
    if (first == text.cend()) {
        return text;
    }
    QString out = text.first(first - text.cbegin());
    for (auto it = first; it != text.cend(); ++it) {
        if (needsEscape(it->unicode())) {
            appendEscape(out, it->unicode());
        } else {
            out += *it;
        }
    }
    return out;
}

QString formatLogLine(std::chrono::system_clock::time_point time, const QString& message,
                      const std::optional<QString>& source) {
    QString line = formatLocalTimestamp(time) + QLatin1Char(' ');
    if (source) {
        line += QLatin1Char('[') + escapeLogText(*source) + QLatin1String("] ");
    }
    return line + escapeLogText(message);
}

} // namespace zib
