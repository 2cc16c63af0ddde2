/*
 * Checks how parseRouteMessages turns raw netlink bytes into link, address, failure and dump-end
 * messages. RouteDatagram builds the bytes, the parse helper hands them over, and the tests read
 * the resulting variants by position. One test packs nine messages into a single datagram and
 * expects six back in order. The other damages small datagrams and checks what survives.
 */
#include "app/signaling/platform/netlink_route_parser.h"
#include "tests/app/signaling/platform/route_messages.h"

#include <gtest/gtest.h>
#include <net/if.h>

using namespace zib;
using zibtest::RouteDatagram;

namespace {

std::vector<RouteMessage> parse(const QByteArray& bytes) {
    return parseRouteMessages(bytes.constData(), static_cast<size_t>(bytes.size()));
}

TEST(NetlinkRouteParser, DecodesLinksAddressesAndDumpReplies) {
    const uint8_t v4[] = {10, 77, 0, 1};
    const uint8_t peer[] = {10, 77, 0, 2};
    const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // The kernel sends a negative errno in this body, and zero means an acknowledgement. The
    // parser is expected to give back the positive EPERM.
    nlmsgerr refused{};
    refused.error = -EPERM;
    nlmsgerr acknowledged{};
    RouteDatagram datagram;
    datagram
        .message(RTM_NEWLINK, zibtest::linkBody(3, IFF_UP | IFF_RUNNING), 7, NLM_F_MULTI | NLM_F_DUMP_INTR)
        .attributeValue<uint32_t>(IFLA_MTU, 1500)
        .attribute(IFLA_IFNAME, "eth0");
    // Same index and name as the link above but with no flags set. Decoded as a normal link, it
    // would look as if interface 3 had gone down.
    datagram.message(RTM_NEWLINK, zibtest::linkBody(3, 0, AF_BRIDGE)).attribute(IFLA_IFNAME, "eth0");
    // The peer attribute comes first on purpose, so taking the first address found would fail the
    // check below.
    datagram.message(RTM_NEWADDR, zibtest::addressBody(3, AF_INET, 24, RT_SCOPE_UNIVERSE))
        .attribute(IFA_ADDRESS, peer, sizeof(peer))
        .attribute(IFA_LOCAL, v4, sizeof(v4));
    // No IFA_LOCAL here, so IFA_ADDRESS is the address itself. IFA_F_MANAGETEMPADDR does not fit
    // the 8-bit flags of the body and can only arrive through the IFA_FLAGS attribute.
    datagram.message(RTM_DELADDR, zibtest::addressBody(4, AF_INET6, 64, RT_SCOPE_UNIVERSE, IFA_F_TENTATIVE))
        .attribute(IFA_ADDRESS, v6, sizeof(v6))
        .attributeValue<uint32_t>(IFA_FLAGS, IFA_F_OPTIMISTIC | IFA_F_MANAGETEMPADDR);
    datagram.message(RTM_DELLINK, zibtest::linkBody(4, 0));
    datagram.message(NLMSG_ERROR, acknowledged, 8);
    datagram.message(NLMSG_ERROR, refused, 9);
    datagram.message(NLMSG_DONE, int32_t{0}, 7, NLM_F_MULTI);
    datagram.message(RTM_NEWROUTE, rtmsg{});

    const auto messages = parse(datagram.bytes());
    ASSERT_EQ(messages.size(), 6u) << "the bridge port, the acknowledgement and the route are skipped";

    const auto& link = std::get<LinkMessage>(messages[0].body);
    EXPECT_EQ(messages[0].sequence, 7u);
    EXPECT_TRUE(messages[0].interrupted);
    EXPECT_FALSE(link.removed);
    EXPECT_EQ(link.index, 3);
    EXPECT_EQ(link.name, QStringLiteral("eth0"));
    EXPECT_EQ(link.flags, unsigned(IFF_UP | IFF_RUNNING));

    const auto& local = std::get<AddressMessage>(messages[1].body);
    EXPECT_FALSE(local.removed);
    EXPECT_EQ(local.index, 3);
    EXPECT_EQ(local.family, AF_INET);
    EXPECT_EQ(local.address, QByteArray(reinterpret_cast<const char*>(v4), 4))
        << "the local end, not the peer";
    EXPECT_EQ(local.prefixLength, 24);
    EXPECT_EQ(local.scope, RT_SCOPE_UNIVERSE);

    const auto& removed = std::get<AddressMessage>(messages[2].body);
    EXPECT_TRUE(removed.removed);
    EXPECT_EQ(removed.address, QByteArray(reinterpret_cast<const char*>(v6), 16));
    EXPECT_EQ(removed.flags, uint32_t(IFA_F_OPTIMISTIC | IFA_F_MANAGETEMPADDR)) << "the 32-bit flags win";

    EXPECT_TRUE(std::get<LinkMessage>(messages[3].body).removed);
    EXPECT_EQ(std::get<RequestFailed>(messages[4].body).error, EPERM);
    EXPECT_EQ(messages[4].sequence, 9u);
    EXPECT_TRUE(std::holds_alternative<DumpDone>(messages[5].body));
    // The dump end was sent without NLM_F_DUMP_INTR, so the mark on the first message must not
    // carry over to it.
    EXPECT_FALSE(messages[5].interrupted);
}

TEST(NetlinkRouteParser, MalformedInputEndsDecodingSafely) {
    RouteDatagram good;
    good.message(RTM_NEWLINK, zibtest::linkBody(2, IFF_UP)).attribute(IFLA_IFNAME, "eth0");
    const QByteArray one = good.bytes();

    QByteArray badAttribute = one;
    // The name attribute claims more bytes than the message holds: the
    // message is kept without it.
    const uint16_t tooLong = 200;
    // The attribute's length is its first field, directly behind the 16-byte header and the
    // 16-byte link body. The whole message has 44 bytes, so 200 runs past its end.
    std::memcpy(badAttribute.data() + NLMSG_LENGTH(sizeof(ifinfomsg)), &tooLong, sizeof(tooLong));

    QByteArray unterminatedName;
    {
        RouteDatagram datagram;
        // The explicit size leaves out the terminating zero. Four bytes need no padding either, so
        // the message ends right after the "d" and a search for a zero would leave the buffer.
        datagram.message(RTM_NEWLINK, zibtest::linkBody(5, 0)).attribute(IFLA_IFNAME, "abcd", 4);
        unterminatedName = datagram.bytes();
    }
    // The length field is the first in the header. Eight is less than the 16 bytes of the header
    // itself, so there is no sound place to look for the next message, and the good one behind it
    // is lost too.
    QByteArray shortLength = one;
    const uint32_t tiny = 8;
    std::memcpy(shortLength.data(), &tiny, sizeof(tiny));

    struct Row {
        const char* name;
        QByteArray bytes;
        size_t count;
        QString firstName;
    };
    // The cut message claims 44 bytes but has 41, and the fragment has 10 of a header's 16. The
    // short body is two bytes padded to four, where an address body needs eight.
    const std::vector<Row> rows = {
        {"a message cut short is dropped", one + one.left(one.size() - 3), 1, "eth0"},
        {"a bare header fragment is dropped", one + one.left(10), 1, "eth0"},
        {"a header shorter than itself stops decoding", shortLength + one, 0, {}},
        {"an attribute longer than its message is ignored", badAttribute, 1, {}},
        {"a name without its terminator is read to its end", unterminatedName, 1, "abcd"},
        {"a body too short for its kind is skipped",
         RouteDatagram().message(RTM_NEWADDR, uint16_t{0}).bytes(),
         0,
         {}},
        {"nothing", QByteArray(), 0, {}},
    };
    for (const auto& row : rows) {
        const auto messages = parse(row.bytes);
        EXPECT_EQ(messages.size(), row.count) << row.name;
        // Rows that expect no message have no name to compare. The others hold links only, so
        // std::get cannot throw on a correct result.
        if (!messages.empty()) {
            EXPECT_EQ(std::get<LinkMessage>(messages[0].body).name, row.firstName) << row.name;
        }
    }
}

} // namespace
