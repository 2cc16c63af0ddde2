// Authenticates any input as a signaling envelope, and as the payload of an
// envelope correctly signed by the paired phone (so that the checks after the
// signature's are reached). Every envelope ends either accepted, as a message
// of the right shape addressed to us, or rejected with exactly one reason.

#include "fuzz_check.h"
#include "protocol/bounded_json.h"
#include "protocol/envelope.h"
#include "protocol/utf8.h"

#include <set>

using namespace zib::protocol;
using nlohmann::json;

namespace {

const std::string kHost = "host-1";
const std::string kPhone = "phone-1";

const KeyPair& phone() {
    static const KeyPair keyPair = generateKeyPair(Bytes(kSeedBytes, 1));
    return keyPair;
}

const std::string& phoneKey() {
    static const std::string key = base64Encode(extractPublicKeyBytes(phone()));
    return key;
}

void check(const json& envelope) {
    static const std::set<std::string> reasons = {
        "Envelope missing required fields",       "Envelope payload is not a JSON object",
        "Envelope payload has an invalid schema", "Envelope addressed to another device",
        "Envelope sender is not paired",          "Envelope public key does not match paired sender",
        "Envelope signature is invalid",
    };
    int rejections = 0;
    const auto message = authenticateSignalingEnvelope(
        envelope,
        [](const std::string& id) { return id == kPhone ? std::optional(phoneKey()) : std::nullopt; }, kHost,
        [&rejections](const std::string& reason) {
            FUZZ_CHECK(reasons.count(reason) == 1);
            ++rejections;
        },
        [](const std::string& payload, const std::string& signature, const std::string& key) {
            return verifySignature(payload, key, signature);
        });
    FUZZ_CHECK(message.has_value() != (rejections == 1));
    FUZZ_CHECK(rejections <= 1);
    if (message) {
        FUZZ_CHECK(message->is_object() && (*message)["to"] == kHost && (*message)["from"] == kPhone);
        FUZZ_CHECK((*message)["type"].is_string() && (*message)["data"].is_object());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    check(parseBoundedJsonOrDiscarded(text));
    if (utf8::isValid(text)) {
        const auto signature = signDetached(phone(), text);
        check(json{{"payload", text},
                   {"sig", base64Encode(signature.data(), signature.size())},
                   {"publicKey", phoneKey()}});
    }
    return 0;
}
