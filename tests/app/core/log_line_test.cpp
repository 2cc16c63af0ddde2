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
    const Case cases[] = {
        {base + 123456, QStringLiteral("Signaling"), QStringLiteral("Connected successfully"),
         QStringLiteral("2025-03-04T09:15:02.123456 [Signaling] Connected successfully")},
        {base + 123000, QStringLiteral("Main"), QStringLiteral("x"),
         QStringLiteral("2025-03-04T09:15:02.123 [Main] x")},
        {base, std::nullopt, QStringLiteral("no tag"), QStringLiteral("2025-03-04T09:15:02.000 no tag")},
        {base + 1, std::nullopt, QStringLiteral("a\nb"), QStringLiteral("2025-03-04T09:15:02.000001 a\nb")},
        {base + 999999, QStringLiteral(""), QStringLiteral("empty tag"),
         QStringLiteral("2025-03-04T09:15:02.999999 [] empty tag")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatLogLine(at(c.micros), c.message, c.source), c.expected) << c.expected.toStdString();
    }
}

TEST_F(LogLineTest, UsesLocalTime) {
    ::setenv("TZ", "UTC-2", 1); // two hours east of UTC
    ::tzset();
    EXPECT_EQ(formatLogLine(at(0), QStringLiteral("m"), std::nullopt),
              QStringLiteral("1970-01-01T02:00:00.000 m"));
}

} // namespace
