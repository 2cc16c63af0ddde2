/*
 * Builds signaling envelopes and decides whether a received one is accepted. The signed message
 * travels as text inside the envelope, so the check parses a copy to read its fields but verifies
 * the text as it arrived. The first check that fails reports its reason and ends the run.
 */
#include "protocol/envelope.h"

#include "protocol/bounded_json.h"

namespace zib::protocol {

namespace {

using Json = nlohmann::json;

bool hasText(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string();
}

bool hasObject(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_object();
}

} // namespace

bool isSignalingEnvelope(const Json& message) {
    return message.is_object() && hasText(message, "payload");
}

Json buildSignalingMessage(const std::string& type, const std::string& from, const std::string& to,
                           Json data) {
    // Each element is a pair starting with a string, so nlohmann reads the list as an object, not
    // an array.
    return Json{{"type", type}, {"from", from}, {"to", to}, {"data", std::move(data)}};
}

Json buildSignalingEnvelope(const SignedText& signedMessage, const std::string& publicKeyBase64) {
    return Json{
        {"payload", signedMessage.payload}, {"sig", signedMessage.signature}, {"publicKey", publicKeyBase64}};
}

std::optional<Json> authenticateSignalingEnvelope(const Json& envelope,
                                                  const PublicKeyLookup& publicKeyLookup,
                                                  const std::string& localDeviceId,
                                                  const EnvelopeRejection& reject,
                                                  const EnvelopeVerifier& verify) {
    const auto rejected = [&reject](const char* reason) -> std::optional<Json> {
        reject(reason);
        return std::nullopt;
    };
    if (!envelope.is_object() || !hasText(envelope, "payload") || !hasText(envelope, "sig") ||
        !hasText(envelope, "publicKey")) {
        return rejected("Envelope missing required fields");
    }
    // On a const object, operator[] is defined only for keys that exist, which the field check
    // above has established.
    const auto& payload = envelope["payload"].get_ref<const std::string&>();
    Json message = parseBoundedJsonOrDiscarded(payload);
    if (!message.is_object()) {
        return rejected("Envelope payload is not a JSON object");
    }
    if (!hasText(message, "type") || !hasText(message, "from") || !hasText(message, "to") ||
        !hasObject(message, "data")) {
        return rejected("Envelope payload has an invalid schema");
    }
    if (message["to"] != localDeviceId) {
        return rejected("Envelope addressed to another device");
    }
    // "from" is still an unproven claim here. It only selects the stored key; the signature check
    // below ties it to the sender.
    const auto storedKey = publicKeyLookup(message["from"].get<std::string>());
    if (!storedKey) {
        return rejected("Envelope sender is not paired");
    }
    // Compares the base64 texts, so another spelling of the same key bytes is rejected too.
    if (envelope["publicKey"] != *storedKey) {
        return rejected("Envelope public key does not match paired sender");
    }
    // Gets the received text, not message encoded again, since different spacing or key order
    // would change the signed bytes.
    if (!verify(payload, envelope["sig"].get<std::string>(), *storedKey)) {
        return rejected("Envelope signature is invalid");
    }
    return message;
}

} // namespace zib::protocol
