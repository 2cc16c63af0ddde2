/*
 * Tests how a signed message is wrapped in an envelope and how the receiver decides whether to
 * accept it. A message is signed as canonical text, and the envelope carries that text with the
 * signature and the sender's public key. The receiver checks the fields, the payload, the
 * recipient, the pairing, the key and last the signature, and stops at the first failure with one
 * reason. Key lookup, rejection report and signature check are passed in as callbacks, so the
 * tests can replace each of them.
 */
#include "protocol/envelope.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <map>

using namespace zib::protocol;
using nlohmann::json;

namespace {

const std::string kHost = "host-1";
const std::string kPhone = "phone-1";

// The same key in the URL-safe base64 alphabet; equal to the input when the
// standard form has no '+' or '/'.
std::string urlSafe(std::string base64) {
    std::replace(base64.begin(), base64.end(), '+', '-');
    std::replace(base64.begin(), base64.end(), '/', '_');
    return base64;
}

// A paired phone whose standard base64 key differs from its URL-safe form.
KeyPair phoneKeyPair() {
    // Tries fill bytes in order until the encoded key contains '+' or '/'. The seeds are fixed, so
    // each run picks the same key. Without such a key, the URL-safe case below would send the
    // stored key unchanged and be accepted.
    for (std::uint8_t fill = 1;; ++fill) {
        KeyPair keyPair = generateKeyPair(Bytes(kSeedBytes, fill));
        const std::string key = base64Encode(extractPublicKeyBytes(keyPair));
        if (urlSafe(key) != key) {
            return keyPair;
        }
    }
}

// Holds one paired phone and plays the host. Each test gets a fresh fixture, so a test may change
// the pairing table without affecting the others.
class EnvelopeTest : public ::testing::Test {
protected:
    // What one authentication did: the accepted message or the reasons given.
    struct Outcome {
        std::optional<json> message;
        std::vector<std::string> reasons;
    };

    Outcome authenticate(const json& envelope) {
        Outcome outcome;
        outcome.message = authenticateSignalingEnvelope(
            envelope,
            [this](const std::string& deviceId) -> std::optional<std::string> {
                // An id that is not in the table gives no key, which is how the authentication
                // learns that a sender is not paired.
                const auto it = paired.find(deviceId);
                return it == paired.end() ? std::nullopt : std::optional(it->second);
            },
            kHost, [&outcome](const std::string& reason) { outcome.reasons.push_back(reason); },
            [](const std::string& payload, const std::string& signature, const std::string& publicKey) {
                // The callback receives signature before key, but verifySignature takes key before
                // signature. Both are strings, so a swap would compile and make each check fail.
                return verifySignature(payload, publicKey, signature);
            });
        return outcome;
    }

    json signedBy(const KeyPair& keyPair, const json& message) {
        return buildSignalingEnvelope(signPayload(keyPair, message),
                                      base64Encode(extractPublicKeyBytes(keyPair)));
    }

    json fromPhone(const json& message) { return signedBy(phone, message); }

    // Must stay declared before connect and paired: members are initialized in declaration order,
    // and paired derives its key from this pair.
    const KeyPair phone = phoneKeyPair();
    const KeyPair stranger = generateKeyPair(Bytes(kSeedBytes, 0xEE));
    const json connect = buildSignalingMessage("connect", kPhone, kHost, {{"pushToken", "t\xC3\xA9"}});
    std::map<std::string, std::string> paired{{kPhone, base64Encode(extractPublicKeyBytes(phone))}};
};

TEST_F(EnvelopeTest, AcceptsASignedMessageFromAPairedPhoneEveryTimeItArrives) {
    const json envelope = fromPhone(connect);
    EXPECT_TRUE(isSignalingEnvelope(envelope));
    // The second delivery must succeed like the first, so authentication may not depend on having
    // seen an envelope before.
    for (int delivery = 0; delivery < 2; ++delivery) {
        const Outcome outcome = authenticate(envelope);
        EXPECT_EQ(outcome.message, connect);
        EXPECT_TRUE(outcome.reasons.empty());
    }
}

TEST_F(EnvelopeTest, RejectsWithTheReasonOfTheFirstFailingCheck) {
    const std::string payload = fromPhone(connect)["payload"];
    // Changes a field after signing, so the signature is left as it was. This reaches the checks
    // on the envelope itself.
    const auto withField = [&](const char* key, json value) {
        json envelope = fromPhone(connect);
        envelope[key] = std::move(value);
        return envelope;
    };
    // Changes the message before signing, so the signature is valid and only the content of the
    // message can be the cause of the refusal.
    const auto withMessage = [&](const std::function<void(json&)>& change) {
        json message = connect;
        change(message);
        return fromPhone(message);
    };
    const std::string missing = "Envelope missing required fields";
    const std::string notObject = "Envelope payload is not a JSON object";
    const std::string schema = "Envelope payload has an invalid schema";
    const std::string badSignature = "Envelope signature is invalid";
    json noSig = fromPhone(connect);
    noSig.erase("sig");
    json spaced = fromPhone(connect);
    // Indented output is the same JSON value in different bytes, so it passes the schema check and
    // fails only at the signature.
    spaced["payload"] = json::parse(payload).dump(1);
    json reordered = fromPhone(connect);
    // ordered_json keeps insertion order, whereas json would sort the keys and reproduce the
    // signed text.
    reordered["payload"] = nlohmann::ordered_json{
        {"type", "connect"},
        {"from", kPhone},
        {"to", kHost},
        {"data",
         connect["data"]}}.dump();
    json otherSignature = fromPhone(connect);
    otherSignature["sig"] = fromPhone(buildSignalingMessage("disconnect", kPhone, kHost))["sig"];

    struct Case {
        const char* what;
        json envelope;
        std::string reason;
    };
    // The rows follow the order of the checks. Several would fail more than one: a payload that is
    // not JSON no longer matches its signature either, but the earlier reason must win. The
    // stranger posing as the phone signs correctly with its own key, so only the comparison with
    // the stored key stops it. That comparison is on the exact text, hence the refusal of the same
    // key in the URL-safe alphabet.
    const Case cases[] = {
        {"not an object", json::array({payload}), missing},
        {"sig missing", noSig, missing},
        {"payload an object", withField("payload", json::parse(payload)), missing},
        {"publicKey a number", withField("publicKey", 7), missing},
        {"payload not JSON", withField("payload", "{nope"), notObject},
        {"payload a list", withField("payload", "[1]"), notObject},
        {"payload a text", withField("payload", "\"connect\""), notObject},
        {"type a number", withMessage([](json& m) { m["type"] = 1; }), schema},
        {"from missing", withMessage([](json& m) { m.erase("from"); }), schema},
        {"to null", withMessage([](json& m) { m["to"] = nullptr; }), schema},
        {"data missing", withMessage([](json& m) { m.erase("data"); }), schema},
        {"data null", withMessage([](json& m) { m["data"] = nullptr; }), schema},
        {"data a list", withMessage([](json& m) { m["data"] = json::array(); }), schema},
        {"to another device", withMessage([](json& m) { m["to"] = "host-2"; }),
         "Envelope addressed to another device"},
        {"unknown sender", signedBy(stranger, buildSignalingMessage("connect", "phone-2", kHost)),
         "Envelope sender is not paired"},
        {"stranger posing as the phone", signedBy(stranger, connect),
         "Envelope public key does not match paired sender"},
        {"key in the URL-safe alphabet", withField("publicKey", urlSafe(paired[kPhone])),
         "Envelope public key does not match paired sender"},
        {"payload re-spaced", spaced, badSignature},
        {"payload keys reordered", reordered, badSignature},
        {"signature of another message", otherSignature, badSignature},
    };
    for (const auto& c : cases) {
        const Outcome outcome = authenticate(c.envelope);
        EXPECT_FALSE(outcome.message) << c.what;
        // Comparing the whole list also proves that exactly one reason was reported.
        EXPECT_EQ(outcome.reasons, std::vector<std::string>{c.reason}) << c.what;
    }
}

TEST_F(EnvelopeTest, RejectsAPhoneThatWasUnpairedSinceEvenWithAValidSignature) {
    const json envelope = fromPhone(connect);
    // The envelope was signed while the phone was paired, so the lookup has to happen at each
    // authentication.
    paired.clear();
    EXPECT_EQ(authenticate(envelope).reasons, std::vector<std::string>{"Envelope sender is not paired"});
}

TEST_F(EnvelopeTest, VerifiesWithTheStoredKeyAndLetsLookupFailuresThrough) {
    const json envelope = fromPhone(connect);
    std::vector<std::string> keysUsed;
    const auto lookup = [this](const std::string& id) { return std::optional(paired.at(id)); };
    const auto result = authenticateSignalingEnvelope(
        envelope, lookup, kHost, [](const std::string&) { FAIL(); },
        [&keysUsed](const std::string&, const std::string&, const std::string& key) {
            // Accepts every signature and records the key, so the list shows that verification ran
            // once and with the key stored for the phone.
            keysUsed.push_back(key);
            return true;
        });
    EXPECT_TRUE(result);
    EXPECT_EQ(keysUsed, std::vector<std::string>{paired[kPhone]});

    // A storage failure must reach the caller as an exception; turning it into a rejection would
    // make a paired phone look unpaired.
    const auto failingLookup = [](const std::string&) -> std::optional<std::string> {
        throw std::runtime_error("storage unavailable");
    };
    EXPECT_THROW(authenticateSignalingEnvelope(
                     envelope, failingLookup, kHost, [](const std::string&) {},
                     [](const std::string&, const std::string&, const std::string&) { return true; }),
                 std::runtime_error);
}

TEST_F(EnvelopeTest, TheHostsOwnEnvelopesPassThePhonesCheck) {
    const KeyPair host = generateKeyPair();
    const json message = buildSignalingMessage("offer", kHost, kPhone, {{"sdp", "v=0"}});
    const json envelope =
        buildSignalingEnvelope(signPayload(host, message), base64Encode(extractPublicKeyBytes(host)));
    EXPECT_EQ(envelope.size(), 3u);
    // The roles are reversed: the phone is the receiver. The lookup hands back the key from the
    // envelope, so the key comparison cannot fail here, but recipient and signature must still
    // match.
    const auto accepted = authenticateSignalingEnvelope(
        envelope, [&](const std::string&) { return std::optional(envelope["publicKey"].get<std::string>()); },
        kPhone, [](const std::string& reason) { FAIL() << reason; },
        [](const std::string& payload, const std::string& signature, const std::string& key) {
            return verifySignature(payload, key, signature);
        });
    EXPECT_EQ(accepted, message);
}

TEST(SignalingEnvelope, IsAnObjectWhosePayloadIsAText) {
    struct Case {
        json message;
        bool envelope;
    };
    // Only a text under payload is required: the first row has neither sig nor publicKey and still
    // counts as an envelope, though authentication would refuse it for missing fields.
    const Case cases[] = {
        {{{"payload", "{}"}}, true},
        {{{"payload", json::object()}, {"sig", "x"}}, false},
        {{{"type", "registered"}}, false},
        {json::array({"payload"}), false},
        {"payload", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isSignalingEnvelope(c.message), c.envelope) << c.message.dump();
    }
}

} // namespace
