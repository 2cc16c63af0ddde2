// Proof of key possession at the relay: which challenge messages a client
// signs at all, the signed text, and which proofs hold.

#include "protocol/envelope.h"
#include "protocol/relay_proof.h"

#include <gtest/gtest.h>

namespace {

using namespace zib::protocol;
using nlohmann::json;

// The round trip comes first: what buildRelayChallengeMessage wraps, relayChallengeOf must hand
// back unchanged. The refused messages after it must each give an empty result, so a client has
// nothing to sign.
TEST(RelayProofTest, OnlyAChallengeOfTheRightFormIsTakenForOne) {
    const std::string challenge = newRelayChallenge();
    EXPECT_EQ(relayChallengeOf(buildRelayChallengeMessage(challenge)), challenge);
    // Two calls must differ, or a proof recorded for one challenge would also hold for a later
    // one.
    EXPECT_NE(newRelayChallenge(), challenge);

    // Each row breaks one condition. The JSON text in the fourth row has braces and quotes, which
    // lie outside the base64 alphabet. The two rows after it are well-formed base64 and fail on
    // length alone: 16 bytes encode to 24 characters, 4096 bytes to 5464.
    const std::pair<const char*, json> refused[] = {
        {"another type", json{{"type", "register"}, {"data", {{"challenge", challenge}}}}},
        {"no data", json{{"type", "challenge"}}},
        {"not a text", json{{"type", "challenge"}, {"data", {{"challenge", 7}}}}},
        {"not base64", json{{"type", "challenge"}, {"data", {{"challenge", "{\"type\":\"connect\"}"}}}}},
        {"too short", json{{"type", "challenge"}, {"data", {{"challenge", base64Encode(Bytes(16, 1))}}}}},
        {"too long", json{{"type", "challenge"}, {"data", {{"challenge", base64Encode(Bytes(4096, 1))}}}}},
        {"not an object", json::array({"challenge"})},
    };
    for (const auto& [name, message] : refused) {
        EXPECT_FALSE(relayChallengeOf(message)) << name;
    }
}

TEST(RelayProofTest, AProofHoldsOnlyForItsChallengeIdAndKey) {
    // Fixed seeds give the same two key pairs on each run, while the challenges stay random.
    const KeyPair keys = generateKeyPair(Bytes(kSeedBytes, 5));
    const KeyPair other = generateKeyPair(Bytes(kSeedBytes, 6));
    const std::string key = base64Encode(extractPublicKeyBytes(keys));
    const std::string challenge = newRelayChallenge();
    const auto signature = signDetached(keys, relayProofText(challenge, "host-1"));
    const std::string proof = base64Encode(signature.data(), signature.size());

    // The accepted call is the baseline. Each call below changes exactly one argument, so a
    // failing line names the input that the proof does not depend on.
    EXPECT_TRUE(verifyRelayProof(challenge, "host-1", key, proof));
    EXPECT_FALSE(verifyRelayProof(newRelayChallenge(), "host-1", key, proof)); // another connection
    EXPECT_FALSE(verifyRelayProof(challenge, "host-2", key, proof));
    EXPECT_FALSE(verifyRelayProof(challenge, "host-1", base64Encode(extractPublicKeyBytes(other)), proof));
    // Malformed proof text must come back as false. An exception here would fail the test.
    EXPECT_FALSE(verifyRelayProof(challenge, "host-1", key, "not base64"));
}

TEST(RelayProofTest, ProofsAndEnvelopeSignaturesCannotStandForEachOther) {
    const KeyPair keys = generateKeyPair(Bytes(kSeedBytes, 5));
    const std::string key = base64Encode(extractPublicKeyBytes(keys));
    const std::string challenge = newRelayChallenge();
    const std::string text = relayProofText(challenge, "host-1");
    // The exact text matters because signer and verifier build it separately: a fixed label, the
    // challenge and the id, joined by single newlines.
    EXPECT_EQ(text, "zib-relay-proof-v1\n" + challenge + "\nhost-1");
    // With exceptions turned off, a failed parse returns a discarded value. The leading label
    // keeps the text from being JSON.
    EXPECT_TRUE(json::parse(text, nullptr, false).is_discarded()); // never a payload

    // An envelope signature over the same challenge and id is no proof.
    const SignedText envelope =
        signPayload(keys, buildSignalingMessage("challenge", "host-1", "relay", {{"challenge", challenge}}));
    // Key, challenge and id all match here. Only the signed text differs, and that alone must make
    // the check fail.
    EXPECT_FALSE(verifyRelayProof(challenge, "host-1", key, envelope.signature));
}

} // namespace
