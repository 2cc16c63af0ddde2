/*
 * Limits failures per source and overall within a sliding time window. retryAfter() discards
 * expired times and says how long to wait, while recordFailure() adds a time to both the shared
 * and the source's queue. A check records nothing itself.
 */
#include "tools/relay/attempt_limiter.h"

#include <algorithm>

namespace zib::relay {

namespace {

using Times = std::deque<AttemptLimiter::Clock::time_point>;

void dropOlderThan(Times& times, AttemptLimiter::Clock::time_point start) {
    // Stops at the first recent entry, so times must have been recorded in ascending order.
    while (!times.empty() && times.front() <= start) {
        times.pop_front();
    }
}

} // namespace

AttemptLimiter::AttemptLimiter(int maxPerSource, int maxTotal, Clock::duration window)
    : _maxPerSource(maxPerSource)
    , _maxTotal(maxTotal)
    , _window(window) {}

std::optional<std::chrono::seconds> AttemptLimiter::retryAfter(const QString& source, Clock::time_point now) {
    expire(now);
    std::optional<Clock::time_point> freeAt;
    if (const auto it = _bySource.find(source);
        it != _bySource.end() && static_cast<int>(it->second.size()) >= _maxPerSource) {
        freeAt = it->second.front() + _window;
    }
    if (static_cast<int>(_all.size()) >= _maxTotal) {
        // When both limits are reached, the later release counts. With a 60 s window and oldest
        // failures at 10 s for the source and 30 s overall, a check at 40 s gives 50 s.
        freeAt = std::max(freeAt.value_or(now), _all.front() + _window);
    }
    if (!freeAt) {
        return std::nullopt;
    }
    const auto wait = std::chrono::ceil<std::chrono::seconds>(*freeAt - now);
    return std::max(wait, std::chrono::seconds(1));
}

void AttemptLimiter::recordFailure(const QString& source, Clock::time_point now) {
    _all.push_back(now);
    _bySource[source].push_back(now);
}

void AttemptLimiter::expire(Clock::time_point now) {
    const auto start = now - _window;
    dropOlderThan(_all, start);
    for (auto it = _bySource.begin(); it != _bySource.end();) {
        dropOlderThan(it->second, start);
        // Sources without recent failures are removed, so the map does not keep growing with old
        // ones.
        it = it->second.empty() ? _bySource.erase(it) : std::next(it);
    }
}

} // namespace zib::relay
