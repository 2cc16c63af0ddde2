#pragma once

#include "protocol/base64.h"

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

// Ed25519 keys and signatures over canonical JSON texts. Free of host state:
// the host's key service holds the key pair and calls these functions; the
// envelope check calls verifySignature.
namespace zib::protocol {

constexpr std::size_t kSeedBytes = 32;
constexpr std::size_t kPublicKeyBytes = 32;
constexpr std::size_t kSignatureBytes = 64;

// An Ed25519 key pair: the private key is the 32-byte seed. The seed is wiped
// from memory when the key pair is destroyed.
struct KeyPair {
    std::array<std::uint8_t, kSeedBytes> seed{};
    std::array<std::uint8_t, kPublicKeyBytes> publicKey{};

    KeyPair() = default;
    KeyPair(const KeyPair&) = default;
    KeyPair& operator=(const KeyPair&) = default;
    ~KeyPair();
};

// A new random key pair when seed is absent or shorter than 32 bytes;
// otherwise the key pair derived from the first 32 bytes of seed.
KeyPair generateKeyPair(const std::optional<Bytes>& seed = std::nullopt);

Bytes extractPublicKeyBytes(const KeyPair& keyPair);
Bytes extractPrivateKeyBytes(const KeyPair& keyPair);

// A signed text: the exact bytes that were signed and the base64 signature.
struct SignedText {
    std::string payload;
    std::string signature;
};

// The detached Ed25519 signature of message's bytes.
std::array<std::uint8_t, kSignatureBytes> signDetached(const KeyPair& keyPair, std::string_view message);

// Signs the canonical JSON text of message. Throws what canonicalJsonEncode
// throws for a value JSON cannot carry.
SignedText signPayload(const KeyPair& keyPair, const nlohmann::json& message);

// Checks signatureBase64 over payload's bytes exactly as given, with the
// base64 public key. Anything malformed (base64, lengths, a library failure)
// is false.
bool verifySignature(std::string_view payload, std::string_view publicKeyBase64,
                     std::string_view signatureBase64) noexcept;

} // namespace zib::protocol
