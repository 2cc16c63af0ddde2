// Drives one reassembler with arbitrary texts and with well-formed chunks
// around the limits: single chunks, bursts of consecutive chunks of one
// message (to reach the per-message and total byte limits) and spreads over
// many message ids (to reach the pending-message limit), plus clock steps with
// stale cleanup and clears. Only the two chunk errors may escape a call, and
// the pending messages and bytes never exceed their limits.

#include "fuzz_check.h"
#include "protocol/message_reassembler.h"

#include <fuzzer/FuzzedDataProvider.h>

using namespace zib::protocol;

namespace {

constexpr std::size_t kMaxTextLength = 512;
constexpr int kMessageIds = 80; // more than the pending limit
constexpr int kMaxBurst = 64;
// Payload bytes one input may create: several times the total limit, while
// keeping every run short.
constexpr std::size_t kPayloadBudget = 48 * 1024 * 1024;
constexpr std::size_t kPayloadSizes[] = {
    0, 1, 45'056, kMaxChunkPayloadBytes - 1, kMaxChunkPayloadBytes, kMaxChunkPayloadBytes + 1};

class Driver {
public:
    explicit Driver(FuzzedDataProvider& input)
        : _input(input) {}

    void run() {
        while (_input.remaining_bytes() > 0 && _budget > 0) {
            step();
            FUZZ_CHECK(_reassembler.pendingBytes() <= MessageReassembler::kMaxPendingBytes);
            FUZZ_CHECK(_reassembler.pendingCount() <= MessageReassembler::kMaxPendingMessages);
            FUZZ_CHECK(_reassembler.pendingCount() > 0 || _reassembler.pendingBytes() == 0);
        }
    }

private:
    void step() {
        switch (_input.ConsumeIntegralInRange(0, 15)) {
        case 0:
        case 1:
        case 2:
        case 3: {
            const std::string text = _input.ConsumeRandomLengthString(kMaxTextLength);
            feed([&] { return _reassembler.processChunkJson(text); });
            break;
        }
        case 4:
        case 5:
        case 6:
        case 7: {
            const int total = this->total();
            chunk(messageId(), _input.ConsumeIntegralInRange(0, total), total, payloadSize());
            break;
        }
        case 8:
        case 9:
        case 10:
        case 11:
            burst();
            break;
        case 12:
        case 13:
            spread();
            break;
        case 14: {
            _now += std::chrono::milliseconds(_input.ConsumeIntegral<std::uint16_t>());
            const std::size_t before = _reassembler.pendingCount();
            FUZZ_CHECK(_reassembler.cleanupStale() <= before);
            break;
        }
        default:
            _reassembler.clear();
            FUZZ_CHECK(_reassembler.pendingBytes() == 0);
        }
    }

    // Consecutive chunks of one message.
    void burst() {
        const std::string id = messageId();
        const int total = this->total();
        const int first = _input.ConsumeIntegralInRange(0, total);
        const int count = _input.ConsumeIntegralInRange(0, kMaxBurst);
        const std::size_t size = payloadSize();
        for (int i = 0; i < count; ++i) {
            chunk(id, first + i, total, size);
        }
    }

    // The first chunk of many messages.
    void spread() {
        const int count = _input.ConsumeIntegralInRange(0, kMessageIds);
        const int total = this->total();
        const std::size_t size = payloadSize();
        for (int i = 0; i < count; ++i) {
            chunk("m" + std::to_string(i), 0, total, size);
        }
    }

    // Built as an object, not as text: large payloads would spend the fuzzing
    // time in the JSON lexer.
    void chunk(const std::string& id, int index, int total, std::size_t size) {
        size = std::min(size, _budget);
        _budget -= size;
        const nlohmann::json object{
            {"msgId", id}, {"index", index}, {"total", total}, {"payload", std::string(size, 'x')}};
        feed([&] { return _reassembler.processEnvelope(ChunkEnvelope::parse(object)); });
    }

    template <typename Process>
    void feed(Process process) {
        try {
            const std::optional<std::string> message = process();
            FUZZ_CHECK(!message || message->size() <= MessageReassembler::kMaxMessageBytes);
        } catch (const ChunkError&) {
        }
    }

    std::string messageId() { return "m" + std::to_string(_input.ConsumeIntegralInRange(0, kMessageIds)); }
    int total() { return _input.ConsumeIntegralInRange<int>(1, kMaxChunks + 1); }
    std::size_t payloadSize() {
        return _input.ConsumeBool()
                   ? _input.PickValueInArray(kPayloadSizes)
                   : _input.ConsumeIntegralInRange<std::size_t>(0, kMaxChunkPayloadBytes + 1);
    }

    FuzzedDataProvider& _input;
    std::size_t _budget = kPayloadBudget;
    std::chrono::steady_clock::time_point _now{};
    MessageReassembler _reassembler{[](const std::string& line) { FUZZ_CHECK(!line.empty()); },
                                    [this] { return _now; }};
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    Driver(input).run();
    return 0;
}
