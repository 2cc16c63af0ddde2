#pragma once

#include <QString>
#include <chrono>
#include <deque>
#include <map>
#include <optional>

namespace zib::relay {

// Failed attempts within a sliding window, bounded per source and in total. A
// source at its bound, or any source while the total is at its bound, waits
// until its oldest counted failure leaves the window. Only failures that were
// allowed are recorded, so it holds at most maxTotal times and sources. The
// pairing broker counts failed code lookups with it; the time is passed in.
class AttemptLimiter {
public:
    using Clock = std::chrono::steady_clock;

    AttemptLimiter(int maxPerSource, int maxTotal, Clock::duration window);

    // How long source must wait before its next attempt (whole seconds, at
    // least one); none when it may try now.
    std::optional<std::chrono::seconds> retryAfter(const QString& source, Clock::time_point now);
    void recordFailure(const QString& source, Clock::time_point now);

private:
    void expire(Clock::time_point now);

    int _maxPerSource;
    int _maxTotal;
    Clock::duration _window;
    std::deque<Clock::time_point> _all;
    std::map<QString, std::deque<Clock::time_point>> _bySource;
};

} // namespace zib::relay
