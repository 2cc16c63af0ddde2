#pragma once

#include "protocol/crypto.h"

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

// Signed signaling envelopes: {"payload": canonical JSON text of {"type",
// "from", "to", "data"}, "sig": base64 signature, "publicKey": base64 public
// key}. The acceptance check takes all host state as arguments; the host's
// signaling client calls it (through an adapter over the paired devices) for
// every envelope it receives, and builds its own envelopes with the helpers.
namespace zib::protocol {

using PublicKeyLookup = std::function<std::optional<std::string>(const std::string& deviceId)>;
using EnvelopeRejection = std::function<void(const std::string& reason)>;
using EnvelopeVerifier = std::function<bool(const std::string& payload, const std::string& signature,
                                            const std::string& publicKey)>;

// A server message is an envelope exactly when it is an object whose
// "payload" is a text; every other object is a plain server message.
bool isSignalingEnvelope(const nlohmann::json& message);

// The message a device signs: {"type", "from", "to", "data"}.
nlohmann::json buildSignalingMessage(const std::string& type, const std::string& from, const std::string& to,
                                     nlohmann::json data = nlohmann::json::object());

// The envelope that carries a signed message and the signer's base64 public key.
nlohmann::json buildSignalingEnvelope(const SignedText& signedMessage, const std::string& publicKeyBase64);

// Accepts an envelope only from a paired sender, carrying the sender's stored
// key, addressed to localDeviceId and correctly signed; returns the signed
// message. Otherwise calls reject once with the reason and returns none.
// Exceptions of publicKeyLookup pass to the caller.
std::optional<nlohmann::json> authenticateSignalingEnvelope(const nlohmann::json& envelope,
                                                            const PublicKeyLookup& publicKeyLookup,
                                                            const std::string& localDeviceId,
                                                            const EnvelopeRejection& reject,
                                                            const EnvelopeVerifier& verify);

} // namespace zib::protocol
