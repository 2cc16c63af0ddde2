// The failed-attempt limiter the pairing endpoint counts guesses with, on a
// clock the test moves: bounds per source and in total, the wait it names, and
// failures leaving the window.

#include "tools/relay/attempt_limiter.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using zib::relay::AttemptLimiter;

const AttemptLimiter::Clock::time_point kStart{1000s};

TEST(AttemptLimiterTest, RefusesASourcePastItsBoundAndEveryonePastTheTotal) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, std::chrono::seconds>> failures; // source, time after start
        const char* asking;
        std::chrono::seconds at;
        std::optional<std::chrono::seconds> retryAfter;
    };
    // Three per source, five in total, within a minute.
    const std::vector<Case> cases = {
        {"below the source's bound", {{"a", 0s}, {"a", 1s}}, "a", 2s, std::nullopt},
        {"at the source's bound", {{"a", 0s}, {"a", 10s}, {"a", 20s}}, "a", 30s, 30s},
        {"another source is not held back", {{"a", 0s}, {"a", 10s}, {"a", 20s}}, "b", 30s, std::nullopt},
        {"the oldest failure left the window", {{"a", 0s}, {"a", 10s}, {"a", 20s}}, "a", 60s, std::nullopt},
        {"at the total bound", {{"a", 0s}, {"b", 5s}, {"c", 6s}, {"d", 7s}, {"e", 8s}}, "f", 9s, 51s},
        {"the longer of both waits", {{"b", 0s}, {"a", 1s}, {"b", 2s}, {"a", 3s}, {"a", 30s}}, "a", 31s, 30s},
    };
    for (const Case& c : cases) {
        AttemptLimiter limiter(3, 5, 1min);
        for (const auto& [source, at] : c.failures) {
            limiter.recordFailure(QString::fromLatin1(source), kStart + at);
        }
        EXPECT_EQ(limiter.retryAfter(QString::fromLatin1(c.asking), kStart + c.at), c.retryAfter) << c.name;
    }
}

TEST(AttemptLimiterTest, FailuresLeaveTheWindowOneByOne) {
    AttemptLimiter limiter(2, 100, 1min);
    limiter.recordFailure(QStringLiteral("a"), kStart);
    limiter.recordFailure(QStringLiteral("a"), kStart + 30s);
    EXPECT_EQ(limiter.retryAfter(QStringLiteral("a"), kStart + 45s), 15s);
    EXPECT_EQ(limiter.retryAfter(QStringLiteral("a"), kStart + 61s), std::nullopt);
    limiter.recordFailure(QStringLiteral("a"), kStart + 61s);
    EXPECT_EQ(limiter.retryAfter(QStringLiteral("a"), kStart + 62s), 28s);
}

} // namespace
