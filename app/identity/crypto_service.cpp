/*
 * Wraps the protocol library's Ed25519 functions for one key pair held in memory, converting
 * between its byte or std::string values and Qt strings. The getters and both signing methods
 * reach the key through keyPair(), which makes a random pair when none is held, so a lasting
 * identity needs initialize() with the stored seed to run first. Verification and the
 * seed-to-public-key helper work without the held pair. Signing turns exceptions into an empty
 * result, while a short seed throws to the caller.
 */
#include "app/identity/crypto_service.h"

#include "app/core/errors.h"
#include "app/core/log_service.h"

namespace zib {

namespace {
constexpr std::size_t kSeedLength = 32;

std::unique_ptr<CryptoService>& sharedInstance() {
    static std::unique_ptr<CryptoService> instance = std::make_unique<CryptoService>();
    return instance;
}

// Only a lower bound: 31 bytes throw with 31 as the reported value, while 64 bytes pass.
void checkSeed(const protocol::Bytes& seed) {
    if (seed.size() < kSeedLength) {
        throw ArgumentError(QStringLiteral("seed.length"),
                            QStringLiteral("An Ed25519 seed must contain at least 32 bytes"),
                            static_cast<qint64>(seed.size()));
    }
}
} // namespace

CryptoService& CryptoService::shared() {
    return *sharedInstance();
}

void CryptoService::resetForTesting() {
    // The assignment destroys the old instance, so references taken from shared() before it must
    // not be used afterwards.
    sharedInstance() = std::make_unique<CryptoService>();
}

void CryptoService::initialize(const std::optional<protocol::Bytes>& seed) {
    if (seed) {
        // Checked before the assignment, so a short seed leaves the present key pair untouched.
        checkSeed(*seed);
    }
    _keyPair = protocol::generateKeyPair(seed);
}

const protocol::KeyPair& CryptoService::keyPair() {
    if (!_keyPair) {
        initialize();
    }
    return *_keyPair;
}

QString CryptoService::getPublicKeyBase64() {
    return QString::fromStdString(protocol::base64Encode(protocol::extractPublicKeyBytes(keyPair())));
}

protocol::Bytes CryptoService::getPrivateKeyBytes() {
    return protocol::extractPrivateKeyBytes(keyPair());
}

std::optional<SignedPayload> CryptoService::signPayload(const nlohmann::json& message) {
    try {
        const auto signedText = protocol::signPayload(keyPair(), message);
        return SignedPayload{QString::fromStdString(signedText.payload),
                             QString::fromStdString(signedText.signature)};
    } catch (const std::exception& e) {
        hlog(QStringLiteral("Failed to sign payload: ") + QString::fromUtf8(e.what()),
             QStringLiteral("Crypto"));
        return std::nullopt;
    }
}

std::optional<QString> CryptoService::signText(std::string_view text) {
    try {
        // The signature arrives as raw bytes and is encoded here, whereas protocol::signPayload
        // already returns text.
        const auto signature = protocol::signDetached(keyPair(), text);
        return QString::fromStdString(protocol::base64Encode(signature.data(), signature.size()));
    } catch (const std::exception& e) {
        hlog(QStringLiteral("Failed to sign text: ") + QString::fromUtf8(e.what()), QStringLiteral("Crypto"));
        return std::nullopt;
    }
}

bool CryptoService::verifyPayload(const QString& payload, const QString& signature,
                                  const QString& publicKey) const {
    // The public key comes before the signature here, the reverse of this method's own parameters.
    return protocol::verifySignature(payload.toStdString(), publicKey.toStdString(), signature.toStdString());
}

QString CryptoService::publicKeyBase64ForSeed(const protocol::Bytes& seed) {
    checkSeed(seed);
    return QString::fromStdString(
        protocol::base64Encode(protocol::extractPublicKeyBytes(protocol::generateKeyPair(seed))));
}

} // namespace zib
