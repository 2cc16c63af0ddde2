#pragma once

// What another process of the machine has used so far, read from /proc: its
// CPU time over all its threads and its resident memory. For benchmarks that
// weigh a child process (the host, a reference pipeline) rather than
// themselves.

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <unistd.h>

namespace zibbench {

// User plus system CPU seconds of process pid; none when it cannot be read.
inline std::optional<double> processCpuSeconds(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(file, stat)) {
        return std::nullopt;
    }
    // The command name may hold spaces and parentheses: the fields are
    // counted from its last closing parenthesis. utime and stime are fields
    // 14 and 15 of the line, the 12th and 13th after the name.
    const auto nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream fields(stat.substr(nameEnd + 1));
    std::string skipped;
    for (int i = 0; i < 11; ++i) {
        fields >> skipped;
    }
    unsigned long long userTicks = 0;
    unsigned long long systemTicks = 0;
    if (!(fields >> userTicks >> systemTicks)) {
        return std::nullopt;
    }
    return static_cast<double>(userTicks + systemTicks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The resident set (VmRSS) of process pid in MiB; none when it cannot be read.
inline std::optional<double> processResidentMiB(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(file, line);) {
        unsigned long long kiB = 0;
        if (std::sscanf(line.c_str(), "VmRSS: %llu kB", &kiB) == 1) {
            return static_cast<double>(kiB) / 1024.0;
        }
    }
    return std::nullopt;
}

} // namespace zibbench
