/*
 * Checks Ed25519 key generation, signing and verification, and that a JSON message is signed in
 * its canonical text form. Seeds become key pairs, a key pair signs either raw text or a JSON
 * message, and verification takes the text with the key and signature in base64. Fixed seeds keep
 * most results repeatable; random pairs are used only where randomness itself is tested.
 * Verification must answer false for bad input rather than throw.
 */
#include "protocol/canonical_json.h"
#include "protocol/crypto.h"

#include <gtest/gtest.h>

using namespace zib::protocol;
using nlohmann::json;

namespace {

// Reads two digits at a time: "af82" gives 0xAF and 0x82, an empty string gives no bytes, and an
// odd last digit is dropped.
Bytes fromHex(std::string_view hex) {
    Bytes bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return bytes;
}

std::string text(const Bytes& bytes) {
    return {bytes.begin(), bytes.end()};
}

// A fixed fill byte gives the same key pair on every run, and different fill bytes serve as
// different signers.
KeyPair keyPairFromByte(std::uint8_t fill) {
    return generateKeyPair(Bytes(kSeedBytes, fill));
}

std::string publicKeyBase64(const KeyPair& keyPair) {
    return base64Encode(extractPublicKeyBytes(keyPair));
}

TEST(Crypto, MatchesTheRfc8032TestVectors) {
    struct Vector {
        const char* seed;
        const char* publicKey;
        const char* message;
        const char* signature;
    };
    // RFC 8032, section 7.1: TEST 1, 2, 3 and SHA(abc).
    const Vector vectors[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25"
         "bf5f0"
         "595bbe24655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387"
         "b2eae"
         "b4302aeeb00d291612bb0c00"},
        {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
         "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7"
         "c15e9"
         "716ed28dc027beceea1ec40a"},
        {"833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
         "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454"
         "d4423"
         "643ce80e2a9ac94fa54ca49f",
         "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dc"
         "a179c"
         "138ac17ad9bef1177331a704"},
    };
    for (const auto& v : vectors) {
        const KeyPair keyPair = generateKeyPair(fromHex(v.seed));
        EXPECT_EQ(extractPublicKeyBytes(keyPair), fromHex(v.publicKey)) << v.seed;
        // The private key bytes are the 32-byte seed itself, not an expanded key.
        EXPECT_EQ(extractPrivateKeyBytes(keyPair), fromHex(v.seed));
        const std::string message = text(fromHex(v.message));
        const auto signature = signDetached(keyPair, message);
        // Ed25519 derives its nonce from the key and the message, so a signature is reproducible
        // and can be compared byte for byte.
        EXPECT_EQ(Bytes(signature.begin(), signature.end()), fromHex(v.signature)) << v.seed;
        // Uses the key and signature of the vector instead of the computed ones, so verification
        // is tested independently of signing.
        EXPECT_TRUE(
            verifySignature(message, base64Encode(fromHex(v.publicKey)), base64Encode(fromHex(v.signature))));
    }
}

TEST(Crypto, DerivesFromTheFirst32SeedBytesAndIsRandomOtherwise) {
    Bytes seed(40);
    for (std::size_t i = 0; i < seed.size(); ++i) {
        seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    // Only the first 32 of the 40 bytes may count, so the full seed and its prefix must give one
    // key pair.
    const Bytes first32(seed.begin(), seed.begin() + kSeedBytes);
    EXPECT_EQ(extractPublicKeyBytes(generateKeyPair(seed)), extractPublicKeyBytes(generateKeyPair(first32)));
    EXPECT_EQ(extractPrivateKeyBytes(generateKeyPair(seed)), first32);

    // One byte too few: the seed is neither padded nor rejected but ignored, so two calls with the
    // same 31 bytes give different random pairs.
    const Bytes short31(seed.begin(), seed.begin() + 31);
    const KeyPair a = generateKeyPair(short31);
    const KeyPair b = generateKeyPair(short31);
    const KeyPair c = generateKeyPair();
    EXPECT_NE(a.seed, b.seed);
    EXPECT_NE(a.publicKey, b.publicKey);
    EXPECT_NE(a.seed, c.seed);
    // A random pair can be stored as its seed alone, since the seed rebuilds the same public key.
    EXPECT_EQ(generateKeyPair(extractPrivateKeyBytes(c)).publicKey, c.publicKey);
}

TEST(Crypto, SignsTheCanonicalTextAndVerifiesOnlyThatExactText) {
    const KeyPair keyPair = keyPairFromByte(1);
    // The keys arrive as type, to, from, data; the signed payload has them sorted and without
    // spaces.
    const json message =
        json::parse(R"({"type":"offer","to":"phone","from":"host","data":{"sdp":"v=0\r\n"}})");
    const SignedText signedText = signPayload(keyPair, message);
    EXPECT_EQ(signedText.payload, canonicalJsonEncode(message));
    EXPECT_EQ(signedText.payload, R"({"data":{"sdp":"v=0\r\n"},"from":"host","to":"phone","type":"offer"})");
    const std::string key = publicKeyBase64(keyPair);
    EXPECT_TRUE(verifySignature(signedText.payload, key, signedText.signature));

    // Each text parses to the same JSON value as the signed one and must still fail, because the
    // signature covers the bytes and not their meaning.
    const std::string rewritten[] = {
        R"({"data": {"sdp":"v=0\r\n"},"from":"host","to":"phone","type":"offer"})", // whitespace
        R"({"from":"host","data":{"sdp":"v=0\r\n"},"to":"phone","type":"offer"})",  // key order
        signedText.payload + "\n",
    };
    for (const auto& payload : rewritten) {
        EXPECT_FALSE(verifySignature(payload, key, signedText.signature)) << payload;
    }
}

TEST(Crypto, VerifyIsFalseForAnyMalformedOrWrongInput) {
    const KeyPair keyPair = keyPairFromByte(2);
    const std::string payload = R"({"type":"ping"})";
    const SignedText good = signPayload(keyPair, json::parse(payload));
    const std::string key = publicKeyBase64(keyPair);
    auto flipped = *base64Decode(good.signature);
    flipped[10] ^= 0x01;
    const Bytes signatureBytes = *base64Decode(good.signature);
    const Bytes keyBytes = extractPublicKeyBytes(keyPair);

    struct Case {
        const char* what;
        std::string key;
        std::string signature;
    };
    // Each row spoils either the key or the signature and keeps the other good, so a refusal has
    // one cause.
    const Case cases[] = {
        {"key not base64", "not base64!", good.signature},
        {"signature not base64", key, "%%%"},
        {"empty key", "", good.signature},
        {"empty signature", key, ""},
        {"short key", base64Encode(Bytes(keyBytes.begin(), keyBytes.end() - 1)), good.signature},
        {"long key", base64Encode([&] {
             auto b = keyBytes;
             b.push_back(0);
             return b;
         }()),
         good.signature},
        {"short signature", key, base64Encode(Bytes(signatureBytes.begin(), signatureBytes.end() - 1))},
        {"flipped bit", key, base64Encode(flipped)},
        {"other key", publicKeyBase64(keyPairFromByte(3)), good.signature},
        {"all-zero key", base64Encode(Bytes(kPublicKeyBytes, 0)), good.signature},
    };
    // Without this check the loop would also pass if verification refused everything.
    ASSERT_TRUE(verifySignature(good.payload, key, good.signature));
    for (const auto& c : cases) {
        EXPECT_FALSE(verifySignature(good.payload, c.key, c.signature)) << c.what;
    }
}

} // namespace
