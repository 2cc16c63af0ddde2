/*
 * Covers both ends of the relay's key check: making and wrapping a challenge, reading it back,
 * building the register message that carries the proof, and verifying that proof. Signer and
 * verifier must both take the signed text from relayProofText, because a difference of one byte
 * makes verification fail.
 */
#include "protocol/relay_proof.h"

#include "protocol/base64.h"
#include "protocol/crypto.h"
#include "protocol/sodium_init.h"

#include <array>
#include <sodium.h>

namespace zib::protocol {

namespace {
// Versioned, and unlike any JSON text, so that the signature serves only here.
constexpr std::string_view kProofLabel = "zib-relay-proof-v1\n";
} // namespace

std::string newRelayChallenge() {
    ensureSodiumInitialized();
    std::array<std::uint8_t, kRelayChallengeBytes> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    return base64Encode(bytes.data(), bytes.size());
}

nlohmann::json buildRelayChallengeMessage(const std::string& challenge) {
    return {{"type", "challenge"}, {"data", {{"challenge", challenge}}}};
}

std::optional<std::string> relayChallengeOf(const nlohmann::json& message) {
    if (!message.is_object()) {
        return std::nullopt;
    }
    const auto type = message.find("type");
    // A "type" that is not a string simply compares unequal, so it needs no separate check.
    if (type == message.end() || *type != "challenge") {
        return std::nullopt;
    }
    const auto data = message.find("data");
    if (data == message.end() || !data->is_object()) {
        return std::nullopt;
    }
    const auto challenge = data->find("challenge");
    if (challenge == data->end() || !challenge->is_string()) {
        return std::nullopt;
    }
    const auto& text = challenge->get_ref<const std::string&>();
    // Decoded only to check the form. The text itself is returned, since the proof signs the
    // base64 characters and not the 32 bytes.
    const auto bytes = base64Decode(text);
    if (!bytes || bytes->size() != kRelayChallengeBytes) {
        return std::nullopt;
    }
    return text;
}

std::string relayProofText(std::string_view challenge, std::string_view deviceId) {
    std::string text(kProofLabel);
    // The newline keeps the parts apart: without it, challenge "ab" with id "c" and challenge "a"
    // with id "bc" would sign the same text.
    text.append(challenge).append("\n").append(deviceId);
    return text;
}

nlohmann::ordered_json buildRegisterMessage(const std::string& deviceId, const std::string& deviceType,
                                            const std::string& publicKey,
                                            const std::optional<std::string>& proof) {
    // An ordered object keeps insertion order, so the message is written as "type", "from",
    // "data".
    nlohmann::ordered_json message;
    message["type"] = "register";
    message["from"] = deviceId;
    // This assignment replaces the whole "data" value, so the proof has to be added after it.
    message["data"] = {{"deviceType", deviceType}, {"publicKey", publicKey}};
    if (proof) {
        message["data"]["proof"] = *proof;
    }
    return message;
}

bool verifyRelayProof(std::string_view challenge, std::string_view deviceId, std::string_view publicKey,
                      std::string_view proof) noexcept {
    try {
        return verifySignature(relayProofText(challenge, deviceId), publicKey, proof);
    } catch (const std::exception&) {
        return false; // building the text ran out of memory
    }
}

} // namespace zib::protocol
