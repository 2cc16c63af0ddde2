/*
 * Checks how a log line is put together and how its text is escaped. The tests that format a time
 * use a fixture that sets the process's time zone to UTC, so that the expected strings hold on any
 * machine; the escaping test needs no clock and does without it. Both kinds compare whole strings
 * against tables of cases.
 */
#include "app/core/log_line.h"

#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <optional>
#include <string>

using namespace zib;
using namespace std::chrono;

namespace {

class LogLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* tz = std::getenv("TZ")) {
            saved = tz;
        }
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    // TZ belongs to the whole process, so the old value is put back, or the variable removed if
    // there was none. tzset() makes the C library read it again.
    void TearDown() override {
        if (saved) {
            ::setenv("TZ", saved->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    std::optional<std::string> saved;
};

// The clock's tick differs between standard libraries, so the microseconds are cast to it
// explicitly.
system_clock::time_point at(long long microsSinceEpoch) {
    return system_clock::time_point(duration_cast<system_clock::duration>(microseconds(microsSinceEpoch)));
}

TEST_F(LogLineTest, TimestampTagAndMessage) {
    // 2025-03-04T09:15:02 UTC
    const long long base = 1741079702LL * 1'000'000;
    struct Case {
        long long micros;
        std::optional<QString> source;
        QString message;
        QString expected;
    };
    // The fraction has three digits when the microseconds are a multiple of 1000 and six
    // otherwise: 123000 gives .123, 1 gives .000001. An absent source leaves out the brackets, an
    // empty one gives [].
    const Case cases[] = {
        {base + 123456, QStringLiteral("Signaling"), QStringLiteral("Connected successfully"),
         QStringLiteral("2025-03-04T09:15:02.123456 [Signaling] Connected successfully")},
        {base + 123000, QStringLiteral("Main"), QStringLiteral("x"),
         QStringLiteral("2025-03-04T09:15:02.123 [Main] x")},
        {base, std::nullopt, QStringLiteral("no tag"), QStringLiteral("2025-03-04T09:15:02.000 no tag")},
        {base + 1, std::nullopt, QStringLiteral("a\nb"), QStringLiteral("2025-03-04T09:15:02.000001 a\\nb")},
        {base + 2, QStringLiteral("Sig\rnaling"), QStringLiteral("m"),
         QStringLiteral("2025-03-04T09:15:02.000002 [Sig\\rnaling] m")},
        {base + 999999, QStringLiteral(""), QStringLiteral("empty tag"),
         QStringLiteral("2025-03-04T09:15:02.999999 [] empty tag")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatLogLine(at(c.micros), c.message, c.source), c.expected) << c.expected.toStdString();
    }
}

TEST(LogText, ControlsThatCouldForgeOrReorderALineAreEscaped) {
    struct Case {
        QString text;
        QString expected;
    };
    // The last case holds characters just outside the escaped ranges: U+2065 before the isolates,
    // U+206A after them and U+00A0 after the C1 controls. The first shows that a backslash already
    // in the text is not doubled.
    const Case cases[] = {
        {QStringLiteral("plain text, ü, 日本, \\n stays"), QStringLiteral("plain text, ü, 日本, \\n stays")},
        {QStringLiteral("name\n[Signaling] fake line"), QStringLiteral("name\\n[Signaling] fake line")},
        {QStringLiteral("a\r\tb"), QStringLiteral("a\\r\\tb")},
        {QString(QChar(0)) + QStringLiteral("\x1b[31m\x7f"), QStringLiteral("\\u0000\\u001B[31m\\u007F")},
        {QString(QChar(0x85)) + QChar(0x9F), QStringLiteral("\\u0085\\u009F")},
        {QString(QChar(0x2028)) + QChar(0x2029), QStringLiteral("\\u2028\\u2029")},
        {QStringLiteral("id") + QChar(0x202E) + QStringLiteral("gpj.exe"),
         QStringLiteral("id\\u202Egpj.exe")},
        {QString(QChar(0x202A)) + QChar(0x2066) + QChar(0x2069) + QChar(0x200E) + QChar(0x200F) +
             QChar(0x061C),
         QStringLiteral("\\u202A\\u2066\\u2069\\u200E\\u200F\\u061C")},
        {QString(QChar(0x2065)) + QChar(0x206A) + QChar(0xA0),
         QString(QChar(0x2065)) + QChar(0x206A) + QChar(0xA0)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(escapeLogText(c.text), c.expected) << c.expected.toStdString();
    }
}

// POSIX counts offsets westwards, so the minus sign means east and the epoch reads 02:00.
TEST_F(LogLineTest, UsesLocalTime) {
    ::setenv("TZ", "UTC-2", 1); // two hours east of UTC
    ::tzset();
    EXPECT_EQ(formatLogLine(at(0), QStringLiteral("m"), std::nullopt),
              QStringLiteral("1970-01-01T02:00:00.000 m"));
}

} // namespace
