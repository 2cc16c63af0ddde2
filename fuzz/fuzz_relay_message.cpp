// Reads any input the way the relay reads a WebSocket client's message: the
// depth-bounded parse, a register message's fields and its proof against a
// fixed challenge, and an envelope payload's route; and the way a client
// reads the relay's challenge. Whatever is accepted keeps its bounds.

#include "fuzz_check.h"
#include "protocol/base64.h"
#include "protocol/relay_proof.h"
#include "tools/relay/client_message.h"

#include <vector>

using namespace zib::relay;
using namespace zib::protocol;
using nlohmann::json;

namespace {

// The deepest nesting in value, walked without recursion.
int depthOf(const json& value) {
    int deepest = 0;
    std::vector<std::pair<const json*, int>> pending{{&value, 0}};
    while (!pending.empty()) {
        const auto [node, depth] = pending.back();
        pending.pop_back();
        if (node->is_structured()) {
            deepest = std::max(deepest, depth + 1);
            for (const json& child : *node) {
                pending.emplace_back(&child, depth + 1);
            }
        }
    }
    return deepest;
}

const std::string& challenge() {
    static const std::string text = newRelayChallenge();
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const json message = zib::protocol::parseBoundedJsonOrDiscarded(text);
    if (!message.is_discarded()) {
        FUZZ_CHECK(depthOf(message) <= zib::protocol::kMaxJsonDepth);
    }
    if (message.is_object()) {
        if (const auto registration = parseRegistration(message)) {
            FUZZ_CHECK(!registration->deviceId.empty() && registration->deviceId.size() <= kMaxDeviceIdBytes);
            FUZZ_CHECK(!registration->proof || registration->hasProof);
            if (registration->proof && registration->publicKey) {
                // Random bytes are no proof of this challenge.
                (void)verifyRelayProof(challenge(), registration->deviceId, *registration->publicKey,
                                       *registration->proof);
            }
        }
        if (const auto found = relayChallengeOf(message)) {
            FUZZ_CHECK(base64Decode(*found).value_or(Bytes()).size() == kRelayChallengeBytes);
        }
    }
    if (const auto route = parseRoute(text)) {
        FUZZ_CHECK(message.is_object());
    }
    return 0;
}
