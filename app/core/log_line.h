#pragma once

#include <QString>
#include <chrono>
#include <optional>

namespace zib {

// Local time in ISO-8601 extended form without zone: milliseconds always,
// three more digits of microseconds when they are not zero.
QString formatLocalTimestamp(std::chrono::system_clock::time_point time);

// Text made safe for one log line. Messages carry text from outside (relay
// error texts, phone names, message ids), which must neither start a forged
// line nor reorder what a reader sees: line feed, carriage return and tab
// become "\n", "\r" and "\t"; every other C0 or C1 control, DEL, the line
// and paragraph separators and the bidirectional controls (U+061C, U+200E,
// U+200F, U+202A to U+202E, U+2066 to U+2069) become a backslash, "u" and four
// upper-case hex digits. Everything else, a backslash included, is kept.
QString escapeLogText(const QString& text);

// One log line without its final line feed: local ISO-8601 time with
// milliseconds (and microseconds when they are not zero), one space, "[" +
// source + "] " when a source is given, then the message; source and message
// pass through escapeLogText.
QString formatLogLine(std::chrono::system_clock::time_point time, const QString& message,
                      const std::optional<QString>& source);

} // namespace zib
