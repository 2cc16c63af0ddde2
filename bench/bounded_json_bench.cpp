// Cost of the nesting bound on every parse of outside JSON: messages per
// second through parseBoundedJson against nlohmann's plain parse of the same
// texts, in the same run, for a phone's pointer message (the most frequent
// one) and a window list of 40 windows (a large nested one).

#include "protocol/bounded_json.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace zib::protocol;

constexpr int kRounds = 5;
constexpr int kWindows = 40;

std::string windowList() {
    json windows = json::array();
    for (int i = 0; i < kWindows; ++i) {
        windows.push_back({{"id", "w" + std::to_string(i)},
                           {"title", "Notes — draft " + std::to_string(i)},
                           {"appName", "Editor"},
                           {"isOnStreamingDisplay", true},
                           {"bounds", {{"x", 0.1}, {"y", 0.2}, {"width", 0.5}, {"height", 0.75}}},
                           {"isWatched", false},
                           {"iconHash", "0123456789abcdef"}});
    }
    return json{{"type", "window_list"}, {"timestamp", 1741079702.123}, {"data", {{"windows", windows}}}}
        .dump();
}

// Parses per second over the best of kRounds runs of count parses.
template <typename Parse>
double rate(const std::string& text, int count, Parse parse) {
    double best = 0;
    for (int round = 0; round < kRounds; ++round) {
        std::size_t sizes = 0;
        const auto start = Clock::now();
        for (int i = 0; i < count; ++i) {
            sizes += parse(text).size();
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (sizes == 0) {
            std::fprintf(stderr, "nothing was parsed\n");
            return 0;
        }
        best = std::max(best, count / seconds);
    }
    return best;
}

void report(const char* name, const std::string& text, int count) {
    const double bounded = rate(text, count, [](const std::string& t) { return parseBoundedJson(t); });
    const double plain = rate(text, count, [](const std::string& t) { return json::parse(t); });
    std::printf("%-16s %6zu bytes: bounded %10.0f msg/s, plain parse %10.0f msg/s, ratio %.2f\n", name,
                text.size(), bounded, plain, bounded / plain);
}

} // namespace

int main() {
    report("pointer message",
           R"({"type":"cursor_move","timestamp":1741079702.123,"data":{"x":0.5,"y":0.25}})", 200'000);
    report("window list", windowList(), 2'000);
    return 0;
}
