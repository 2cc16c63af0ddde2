// How the relay reads a client's message: the JSON depth bound, a register
// message's fields, and an envelope payload's route.

#include "tools/relay/client_message.h"
#include "tools/relay/source_address.h"

#include <gtest/gtest.h>

namespace {

using namespace zib::relay;
using nlohmann::json;

// Checks how untrusted text becomes either a parsed value or a refusal, mostly right at and just
// past each bound. Parsing gives a discarded value for bad JSON, while reading a registration or a
// route gives an empty optional. The nested arrays made here reach an exact depth, which the
// parser and the route tests both use. The last test covers the key under which a source address
// is counted.
std::string nested(int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']');
}

// Wrapping arrays of the full permitted depth in one object makes one level too many, which shows
// that both kinds share one count.
TEST(ClientMessageTest, JsonDeeperThanTheBoundIsRefused) {
    EXPECT_TRUE(zib::protocol::parseBoundedJsonOrDiscarded(nested(zib::protocol::kMaxJsonDepth)).is_array());
    EXPECT_TRUE(
        zib::protocol::parseBoundedJsonOrDiscarded(nested(zib::protocol::kMaxJsonDepth + 1)).is_discarded());
    // Objects count too, and nesting far past the bound is refused the same way.
    EXPECT_TRUE(
        zib::protocol::parseBoundedJsonOrDiscarded(R"({"a":)" + nested(zib::protocol::kMaxJsonDepth) + "}")
            .is_discarded());
    EXPECT_TRUE(zib::protocol::parseBoundedJsonOrDiscarded(nested(1'000'000)).is_discarded());
    // Text that is cut off gives the same discarded value as text that is too deep, so a caller
    // handles both in one check.
    EXPECT_TRUE(zib::protocol::parseBoundedJsonOrDiscarded("{").is_discarded());
}

TEST(ClientMessageTest, RegistrationReadsItsFieldsAndBoundsTheId) {
    const auto full = parseRegistration(json::parse(
        R"({"type":"register","from":"host-1","data":{"deviceType":"host","publicKey":"k","proof":"p"}})"));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->deviceId, "host-1");
    EXPECT_EQ(full->deviceType, "host");
    EXPECT_EQ(full->publicKey, "k");
    EXPECT_TRUE(full->hasProof);
    EXPECT_EQ(full->proof, "p");

    const auto oddProof = parseRegistration(json::parse(R"({"from":"a","data":{"proof":[1]}})"));
    ASSERT_TRUE(oddProof);
    // The proof is present but is no text. Keeping presence apart from the value lets a caller
    // tell a malformed proof from a missing one.
    EXPECT_TRUE(oddProof->hasProof);
    EXPECT_FALSE(oddProof->proof);

    // Only the id is required: data that is not an object counts as having no optional fields.
    const auto bare = parseRegistration(json::parse(R"({"from":"a","data":"x"})"));
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->hasProof || bare->publicKey || bare->deviceType);

    // An empty id, a number, no id at all, and an id one byte over the bound.
    for (const json& refused : {json::parse(R"({"from":""})"), json::parse(R"({"from":7})"), json::object(),
                                json{{"from", std::string(kMaxDeviceIdBytes + 1, 'x')}}}) {
        EXPECT_FALSE(parseRegistration(refused)) << refused.dump().substr(0, 40);
    }
    EXPECT_TRUE(parseRegistration(json{{"from", std::string(kMaxDeviceIdBytes, 'x')}}));
}

TEST(ClientMessageTest, RouteNeedsFromAndToTexts) {
    const auto route = parseRoute(R"({"type":"ping","from":"p","to":"h","data":{}})");
    ASSERT_TRUE(route);
    EXPECT_EQ(route->from, "p");
    EXPECT_EQ(route->to, "h");
    // The last text has both names but ends before the payload does, so finding from and to early
    // is not enough.
    for (const char* refused :
         {R"({"from":"p"})", R"({"from":"p","to":1})", "[]", "not json", R"({"from":"p","to":"h","data":)"}) {
        EXPECT_FALSE(parseRoute(refused)) << refused;
    }
    EXPECT_FALSE(parseRoute(R"({"from":"p","to":"h","data":)" + nested(zib::protocol::kMaxJsonDepth) + "}"));
}

// An IPv4 address mapped into IPv6 shares its key with the plain form. For IPv6 only the first
// four groups count, so two addresses that differ further down get the same key.
TEST(SourceAddressTest, IPv4CountsByAddressAndIPv6ByItsSlash64) {
    const std::pair<const char*, const char*> cases[] = {
        {"192.0.2.7", "192.0.2.7"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:ffff::1", "2001:db8:1:2::/64"},
        {"::1", "::/64"},
    };
    for (const auto& [address, key] : cases) {
        EXPECT_EQ(sourceKey(QHostAddress(QString::fromLatin1(address))), QString::fromLatin1(key)) << address;
    }
}

} // namespace
