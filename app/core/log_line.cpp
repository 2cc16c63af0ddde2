#include "app/core/log_line.h"

#include <cstdio>
#include <ctime>

namespace zib {

QString formatLocalTimestamp(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto sinceEpoch = duration_cast<microseconds>(time.time_since_epoch());
    auto seconds = duration_cast<std::chrono::seconds>(sinceEpoch);
    auto micros = (sinceEpoch - seconds).count();
    if (micros < 0) { // before 1970: floor, not truncate
        micros += 1'000'000;
        seconds -= std::chrono::seconds(1);
    }
    const std::time_t t = seconds.count();
    std::tm local{};
    localtime_r(&t, &local);
    char buffer[40];
    int n = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", local.tm_year + 1900,
                          local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                          static_cast<int>(micros / 1000));
    if (micros % 1000 != 0) {
        n += std::snprintf(buffer + n, sizeof buffer - n, "%03d", static_cast<int>(micros % 1000));
    }
    return QString::fromLatin1(buffer, n);
}

QString formatLogLine(std::chrono::system_clock::time_point time, const QString& message,
                      const std::optional<QString>& source) {
    QString line = formatLocalTimestamp(time) + QLatin1Char(' ');
    if (source) {
        line += QLatin1Char('[') + *source + QLatin1String("] ");
    }
    return line + message;
}

} // namespace zib
