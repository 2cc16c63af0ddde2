/*
 * Writes log lines to standard output as UTF-8, and escapes the characters in client text that
 * would break or reorder such a line.
 */
#include "tools/relay/relay_log.h"

#include "app/core/log_line.h"

#include <chrono>
#include <cstdio>

namespace zib::relay {

namespace {
// Counted in UTF-16 units before escaping. An escape takes six characters, so the result can reach
// 80 * 6 + 3 = 483.
constexpr qsizetype kMaxLoggedChars = 80;
}

void relayLog(const QString& message, const QString& source) {
    const QByteArray line = formatLogLine(std::chrono::system_clock::now(), message, source).toUtf8() + '\n';
    std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stdout);
    // Into a pipe or a file, standard output is buffered in blocks; without the flush, lines would
    // show up late or be lost in a crash.
    std::fflush(stdout);
}

QString printable(QStringView untrusted) {
    QString result;
    for (const QChar c : untrusted.left(kMaxLoggedChars)) {
        const QChar::Category category = c.category();
        // Other_Format holds the bidirectional controls, which reorder what a
        // terminal shows after them, and the invisible joiners and marks.
        if (category == QChar::Other_Control || category == QChar::Other_Format ||
            category == QChar::Separator_Line || category == QChar::Separator_Paragraph) {
            result += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        } else {
            result += c;
        }
    }
    if (untrusted.size() > kMaxLoggedChars) {
        result += QStringLiteral("...");
    }
    return result;
}

} // namespace zib::relay
