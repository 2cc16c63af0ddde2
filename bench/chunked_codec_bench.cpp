// Chunked message throughput: a 3 MB text split into chunks and joined again
// by the reassembler, in MB/s, against a plain memcpy of the same bytes, in
// the same run. A second figure goes through the envelopes' JSON text as well
// (build, dump, parse), the whole path of a message on the "data" channel.

#include "protocol/message_reassembler.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

using Clock = std::chrono::steady_clock;
using namespace zib::protocol;

constexpr std::size_t kMessageBytes = 3 * 1024 * 1024;
constexpr int kRounds = 15;

// Terminal replay-like text: ASCII with box drawing and accented characters,
// so that cuts fall inside multi-byte characters.
std::string makeMessage() {
    const std::string line =
        "\xE2\x94\x82 build step 42: compiling caf\xC3\xA9.cpp \xE2\x9C\x93 \xF0\x9F\x9A\x80\\n";
    std::string text;
    while (text.size() + line.size() <= kMessageBytes) {
        text += line;
    }
    text.append(kMessageBytes - text.size(), 'x');
    return text;
}

// The MB/s of one run of step; its result is checked after the clock stops, so
// that no comparison is timed.
template <typename Step>
double rate(const std::string& message, Step step) {
    const auto start = Clock::now();
    const auto result = step();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (std::string_view(result) != message) {
        std::fprintf(stderr, "the message did not come back whole\n");
        std::exit(1);
    }
    return message.size() / 1e6 / seconds;
}

std::string splitAndJoin(const std::string& message) {
    MessageReassembler reassembler;
    auto pieces = splitIntoChunks(message);
    const int total = static_cast<int>(pieces.size());
    std::optional<std::string> joined;
    for (int i = 0; i < total; ++i) {
        const std::size_t bytes = pieces[i].size();
        joined =
            reassembler.processEnvelope(ChunkEnvelope{"a1b2c3d4", i, total, std::move(pieces[i]), bytes});
    }
    return joined.value_or("");
}

std::string throughJsonText(const std::string& message) {
    MessageReassembler reassembler;
    const auto pieces = splitIntoChunks(message);
    const int total = static_cast<int>(pieces.size());
    std::optional<std::string> joined;
    for (int i = 0; i < total; ++i) {
        joined = reassembler.processChunkJson(buildChunkEnvelope(i, "a1b2c3d4", pieces[i], total).dump());
    }
    return joined.value_or("");
}

} // namespace

int main() {
    const std::string message = makeMessage();
    std::string target(message.size(), '\0');

    // The three alternate, and each keeps its best run, so that other load on
    // the machine and frequency changes hit all alike.
    double memcpyRate = 0;
    double codecRate = 0;
    double jsonRate = 0;
    for (int round = 0; round < kRounds; ++round) {
        memcpyRate = std::max(memcpyRate, rate(message, [&] {
                                  std::memcpy(target.data(), message.data(), message.size());
                                  return std::string_view(target);
                              }));
        codecRate = std::max(codecRate, rate(message, [&] { return splitAndJoin(message); }));
        jsonRate = std::max(jsonRate, rate(message, [&] { return throughJsonText(message); }));
    }

    std::printf("split + reassemble:          %.0f MB/s (%zu bytes, %zu chunks)\n", codecRate, message.size(),
                splitIntoChunks(message).size());
    std::printf(
        "memcpy:                      %.0f MB/s (the same bytes into a buffer allocated beforehand)\n",
        memcpyRate);
    std::printf("ratio split+reassemble/memcpy: %.3f\n", codecRate / memcpyRate);
    std::printf("with JSON envelopes:         %.0f MB/s, ratio to memcpy %.3f\n", jsonRate,
                jsonRate / memcpyRate);
    return 0;
}
