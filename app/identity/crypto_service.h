#pragma once

#include "protocol/base64.h"
#include "protocol/crypto.h"

#include <QString>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace zib {

// A signed message: the canonical JSON text that was signed and the base64
// Ed25519 signature over its UTF-8 bytes.
struct SignedPayload {
    QString payload;
    QString sig;
};

// Holds the host's Ed25519 identity key pair in memory and signs and verifies
// with it. The key pair is loaded (or made) by start-up; every use before that
// makes a random one first.
class CryptoService {
public:
    static CryptoService& shared();
    // Replaces the shared instance with a fresh, empty one (tests).
    static void resetForTesting();

    // With a seed: derives the key pair from its first 32 bytes (fewer is an
    // ArgumentError "seed.length"). Without: a new random key pair.
    void initialize(const std::optional<protocol::Bytes>& seed = std::nullopt);

    QString getPublicKeyBase64();
    protocol::Bytes getPrivateKeyBytes();
    // The signed canonical text of message, or none (logged) on failure.
    std::optional<SignedPayload> signPayload(const nlohmann::json& message);
    // The base64 signature of text's bytes exactly as given, or none (logged)
    // on failure: for texts that are not messages, such as a relay's challenge.
    std::optional<QString> signText(std::string_view text);
    bool verifyPayload(const QString& payload, const QString& signature, const QString& publicKey) const;

    // The base64 public key of a seed, with the same seed check as initialize.
    static QString publicKeyBase64ForSeed(const protocol::Bytes& seed);

private:
    const protocol::KeyPair& keyPair();

    std::optional<protocol::KeyPair> _keyPair;
};

} // namespace zib
