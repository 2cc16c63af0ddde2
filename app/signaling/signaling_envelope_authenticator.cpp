/*
 * Adapts the paired-client lookup and Qt strings to the types of the protocol library's envelope
 * check, and leaves the decision to that check.
 */
#include "app/signaling/signaling_envelope_authenticator.h"

namespace zib {

std::optional<nlohmann::json> authenticateSignalingEnvelope(const nlohmann::json& envelope,
                                                            const PairedClientLookup& lookup,
                                                            const QString& localDeviceId,
                                                            const protocol::EnvelopeRejection& reject,
                                                            const protocol::EnvelopeVerifier& verify) {
    // Holds lookup by reference, so it is good only while this call runs. A device without a
    // record yields no key rather than an empty one.
    const protocol::PublicKeyLookup publicKeyLookup =
        [&lookup](const std::string& deviceId) -> std::optional<std::string> {
        const auto client = lookup(QString::fromStdString(deviceId));
        return client ? std::optional(client->publicKey.toStdString()) : std::nullopt;
    };
    return protocol::authenticateSignalingEnvelope(envelope, publicKeyLookup, localDeviceId.toStdString(),
                                                   reject, verify);
}

} // namespace zib
