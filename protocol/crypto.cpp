/*
 * Makes Ed25519 key pairs, signs with them and verifies signatures through libsodium. A key pair
 * keeps the seed and the public key but not the 64-byte secret key: generateKeyPair drops it after
 * deriving the public key, and signDetached rebuilds it for each signature. signPayload returns
 * the encoded text together with its signature, because verifySignature works on the bytes it is
 * given and never encodes anything again.
 */
#include "protocol/crypto.h"

#include "protocol/canonical_json.h"
#include "protocol/sodium_init.h"

#include <algorithm>
#include <sodium.h>
#include <stdexcept>

namespace zib::protocol {

// The header gives these sizes without including sodium.h. A mismatch has to stop the build, since
// libsodium reads and writes fixed lengths through bare pointers into arrays of these sizes.
static_assert(kSeedBytes == crypto_sign_SEEDBYTES);
static_assert(kPublicKeyBytes == crypto_sign_PUBLICKEYBYTES);
static_assert(kSignatureBytes == crypto_sign_BYTES);

namespace {

const auto* bytesOf(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

} // namespace

KeyPair::~KeyPair() {
    sodium_memzero(seed.data(), seed.size());
}

KeyPair generateKeyPair(const std::optional<Bytes>& seed) {
    ensureSodiumInitialized();
    KeyPair keyPair;
    // A short seed raises no error: 31 bytes give a random key pair, 40 bytes use the first 32. A
    // caller restoring a stored key must check its length beforehand.
    if (seed && seed->size() >= kSeedBytes) {
        std::copy_n(seed->begin(), kSeedBytes, keyPair.seed.begin());
    } else {
        randombytes_buf(keyPair.seed.data(), keyPair.seed.size());
    }
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secretKey;
    const int result =
        crypto_sign_seed_keypair(keyPair.publicKey.data(), secretKey.data(), keyPair.seed.data());
    // Wiped before the result is tested, so that the throwing path leaves no copy on the stack
    // either.
    sodium_memzero(secretKey.data(), secretKey.size());
    if (result != 0) {
        throw std::runtime_error("Ed25519 key generation failed");
    }
    return keyPair;
}

Bytes extractPublicKeyBytes(const KeyPair& keyPair) {
    return {keyPair.publicKey.begin(), keyPair.publicKey.end()};
}

Bytes extractPrivateKeyBytes(const KeyPair& keyPair) {
    return {keyPair.seed.begin(), keyPair.seed.end()};
}

std::array<std::uint8_t, kSignatureBytes> signDetached(const KeyPair& keyPair, std::string_view message) {
    ensureSodiumInitialized();
    // libsodium's secret key is the seed followed by the public key.
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secretKey;
    std::copy(keyPair.seed.begin(), keyPair.seed.end(), secretKey.begin());
    std::copy(keyPair.publicKey.begin(), keyPair.publicKey.end(), secretKey.begin() + kSeedBytes);
    std::array<std::uint8_t, kSignatureBytes> signature{};
    const int result =
        crypto_sign_detached(signature.data(), nullptr, bytesOf(message), message.size(), secretKey.data());
    sodium_memzero(secretKey.data(), secretKey.size());
    if (result != 0) {
        throw std::runtime_error("Ed25519 signing failed");
    }
    return signature;
}

SignedText signPayload(const KeyPair& keyPair, const nlohmann::json& message) {
    SignedText signedText{canonicalJsonEncode(message), {}};
    // Signs the stored payload, not a second encoding, so the signature covers exactly the bytes
    // returned.
    const auto signature = signDetached(keyPair, signedText.payload);
    signedText.signature = base64Encode(signature.data(), signature.size());
    return signedText;
}

bool verifySignature(std::string_view payload, std::string_view publicKeyBase64,
                     std::string_view signatureBase64) noexcept {
    try {
        const auto publicKey = base64Decode(publicKeyBase64);
        const auto signature = base64Decode(signatureBase64);
        // Lengths are checked first because libsodium takes no length for either pointer and would
        // read past a shorter buffer.
        if (!publicKey || publicKey->size() != kPublicKeyBytes || !signature ||
            signature->size() != kSignatureBytes) {
            return false;
        }
        ensureSodiumInitialized();
        return crypto_sign_verify_detached(signature->data(), bytesOf(payload), payload.size(),
                                           publicKey->data()) == 0;
    } catch (...) {
        return false;
    }
}

} // namespace zib::protocol
