#pragma once

#include <QString>
#include <chrono>
#include <optional>

namespace zib {

// Local time in ISO-8601 extended form without zone: milliseconds always,
// three more digits of microseconds when they are not zero.
QString formatLocalTimestamp(std::chrono::system_clock::time_point time);

// One log line without its final line feed: local ISO-8601 time with
// milliseconds (and microseconds when they are not zero), one space, "[" +
// source + "] " when a source is given, then the message unchanged.
QString formatLogLine(std::chrono::system_clock::time_point time, const QString& message,
                      const std::optional<QString>& source);

} // namespace zib
