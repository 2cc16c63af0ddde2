/*
 * Signs one connect message as a phone and passes the envelope twice through
 * authenticateSignalingEnvelope. With a lookup that returns the phone's record the payload comes
 * back, and with an empty lookup the same envelope is refused. Lookup, rejection and signature
 * check are all passed in as functions, so no stored pairing is needed.
 */
#include "app/signaling/signaling_envelope_authenticator.h"
#include "protocol/crypto.h"

#include <gtest/gtest.h>

using namespace zib;

namespace {

TEST(HostEnvelopeAuthenticator, TakesTheSendersKeyFromItsPairedRecord) {
    const auto phone = protocol::generateKeyPair();
    const std::string phoneKey = protocol::base64Encode(protocol::extractPublicKeyBytes(phone));
    const auto envelope = protocol::buildSignalingEnvelope(
        protocol::signPayload(phone, protocol::buildSignalingMessage("connect", "phone", "host")), phoneKey);

    // The authenticator passes the signature before the key, while verifySignature takes the key
    // first. All are strings, so a mix-up would still compile.
    const auto verify = [](const std::string& payload, const std::string& signature, const std::string& key) {
        return protocol::verifySignature(payload, key, signature);
    };
    std::vector<std::string> reasons;
    const auto reject = [&reasons](const std::string& reason) { reasons.push_back(reason); };

    const PairedClientLookup paired = [&](const QString& id) -> std::optional<PairedClient> {
        if (id != QStringLiteral("phone")) {
            return std::nullopt;
        }
        return PairedClient{id, QString::fromStdString(phoneKey), std::nullopt};
    };
    const auto accepted =
        authenticateSignalingEnvelope(envelope, paired, QStringLiteral("host"), reject, verify);
    ASSERT_TRUE(accepted);
    EXPECT_EQ((*accepted)["type"], "connect");

    const PairedClientLookup unpaired = [](const QString&) { return std::optional<PairedClient>(); };
    EXPECT_FALSE(authenticateSignalingEnvelope(envelope, unpaired, QStringLiteral("host"), reject, verify));
    // Both calls share this list, so a single entry also shows that the accepted envelope reported
    // no reason.
    EXPECT_EQ(reasons, std::vector<std::string>{"Envelope sender is not paired"});
}

} // namespace
