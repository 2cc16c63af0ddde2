#pragma once

#include <QString>
#include <cstdio>

// What the phone's commands print: results on stdout, failures on stderr.
namespace zibphone {

inline void say(const QString& line) {
    std::fprintf(stdout, "%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

// Prints the failure and returns the exit status for it.
inline int fail(const QString& line) {
    std::fprintf(stderr, "zib-phone: %s\n", line.toUtf8().constData());
    return 1;
}

} // namespace zibphone
