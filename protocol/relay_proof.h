#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

// Proof of key possession at the signaling relay. On every new WebSocket the
// relay sends {"type": "challenge", "data": {"challenge": <base64 of 32 random
// bytes>}}; a client that knows the extension registers again with "proof" in
// its "data": the Ed25519 signature, by the key it registers as "publicKey", of
// relayProofText(challenge, deviceId). The signed text starts with a fixed
// label, so it can never pass for an envelope payload (a JSON object), and it
// names the connection's own challenge and the id, so a proof seen on one
// connection proves nothing on another. The relay, the host's signaling client
// and zib-phone use these helpers.
namespace zib::protocol {

constexpr std::size_t kRelayChallengeBytes = 32;

// A fresh challenge from libsodium's random source, base64.
std::string newRelayChallenge();

// The relay's first message on a new connection.
nlohmann::json buildRelayChallengeMessage(const std::string& challenge);

// The challenge a relay message carries when it is a challenge message whose
// challenge has the form newRelayChallenge makes; otherwise none. Clients sign
// nothing else.
std::optional<std::string> relayChallengeOf(const nlohmann::json& message);

// The exact text a client signs to prove its key on the connection of challenge.
std::string relayProofText(std::string_view challenge, std::string_view deviceId);

// A register message; with proof (a base64 signature) in "data" when given.
nlohmann::ordered_json buildRegisterMessage(const std::string& deviceId, const std::string& deviceType,
                                            const std::string& publicKey,
                                            const std::optional<std::string>& proof = std::nullopt);

// True when proof is publicKey's signature of relayProofText(challenge, deviceId).
bool verifyRelayProof(std::string_view challenge, std::string_view deviceId, std::string_view publicKey,
                      std::string_view proof) noexcept;

} // namespace zib::protocol
