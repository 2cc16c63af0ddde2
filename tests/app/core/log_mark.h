#pragma once

#include "tests/support/logged_text.h"

#include <QString>

namespace zibtest {

// The part of the shared log written after the mark was made, so a test sees
// only its own lines. The log service must be initialised first.
class LogMark {
public:
    LogMark()
        : _start(loggedText().size()) {}

    QString text() const { return QString::fromUtf8(loggedText().mid(_start)); }
    // True when a whole line ends with line ("[Source] message").
    bool has(const QString& line) const {
        return text().contains(QLatin1Char(' ') + line + QLatin1Char('\n'));
    }
    int count(const QString& fragment) const { return static_cast<int>(text().count(fragment)); }

private:
    qsizetype _start;
};

} // namespace zibtest
