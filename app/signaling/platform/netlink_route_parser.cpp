/*
 * Turns one buffer of kernel routing messages into a list of typed values. parseRouteMessages
 * walks the message headers and passes each body to parseMessage, which picks parseLink or
 * parseAddress by type; both go through the trailing attributes with forEachAttribute. Headers and
 * fixed structures are copied out by readStruct, which also checks that enough bytes are left. No
 * state is kept between calls, and names and addresses are copied, so the buffer may be reused
 * once the call returns.
 */
#include "app/signaling/platform/netlink_route_parser.h"

#include <cstring>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <optional>
#include <sys/socket.h>

namespace zib {

namespace {

constexpr size_t align(size_t n) {
    // Rounds up to the next multiple of NLMSG_ALIGNTO, which is 4: 17 becomes 20, and 16 stays 16.
    return (n + NLMSG_ALIGNTO - 1) & ~size_t(NLMSG_ALIGNTO - 1);
}

// Copies a fixed-size structure out of the buffer (which need not be aligned
// for it); none when the buffer is too short.
template <typename T>
std::optional<T> readStruct(const char* data, size_t size) {
    if (size < sizeof(T)) {
        return std::nullopt;
    }
    T value;
    std::memcpy(&value, data, sizeof(T));
    return value;
}

// Calls visit(type, payload, payloadSize) for every well-formed route
// attribute in [data, data + size).
template <typename Visit>
void forEachAttribute(const char* data, size_t size, Visit visit) {
    while (const auto header = readStruct<rtattr>(data, size)) {
        const size_t length = header->rta_len;
        // A length below the header size would make the payload size wrap around, and a length of
        // 0 would never advance the loop. A length above size would read past the buffer.
        if (length < sizeof(rtattr) || length > size) {
            return;
        }
        // The mask strips the nested and byte-order flag bits, so that visitors can compare
        // against the plain attribute constants.
        visit(header->rta_type & NLA_TYPE_MASK, data + RTA_LENGTH(0), length - RTA_LENGTH(0));
        // The last attribute may come without its padding. With 7 bytes left and a length of 7,
        // align gives 8; the minimum keeps the step at 7, so size ends at 0 instead of wrapping.
        const size_t step = std::min(align(length), size);
        data += step;
        size -= step;
    }
}

std::optional<LinkMessage> parseLink(uint16_t type, const char* data, size_t size) {
    const auto info = readStruct<ifinfomsg>(data, size);
    if (!info || info->ifi_family != AF_UNSPEC) {
        return std::nullopt; // bridge-port messages share the group; they do not add or remove devices
    }
    LinkMessage link;
    link.removed = type == RTM_DELLINK;
    link.index = info->ifi_index;
    link.flags = info->ifi_flags;
    const size_t offset = align(sizeof(ifinfomsg));
    if (size > offset) {
        forEachAttribute(data + offset, size - offset, [&](int attribute, const char* value, size_t length) {
            if (attribute == IFLA_IFNAME) {
                // strnlen stops at the terminating zero or at the end of the attribute, so an
                // unterminated name is not read past its end.
                link.name = QString::fromUtf8(value, static_cast<int>(strnlen(value, length)));
            }
        });
    }
    return link;
}

std::optional<AddressMessage> parseAddress(uint16_t type, const char* data, size_t size) {
    const auto info = readStruct<ifaddrmsg>(data, size);
    if (!info) {
        return std::nullopt;
    }
    AddressMessage address;
    address.removed = type == RTM_DELADDR;
    address.index = static_cast<int>(info->ifa_index);
    address.family = info->ifa_family;
    address.prefixLength = info->ifa_prefixlen;
    address.scope = info->ifa_scope;
    address.flags = info->ifa_flags;
    QByteArray peer;
    const size_t offset = align(sizeof(ifaddrmsg));
    if (size > offset) {
        forEachAttribute(data + offset, size - offset, [&](int attribute, const char* value, size_t length) {
            if (attribute == IFA_LOCAL) {
                address.address = QByteArray(value, static_cast<int>(length));
            } else if (attribute == IFA_ADDRESS) {
                peer = QByteArray(value, static_cast<int>(length));
            } else if (attribute == IFA_FLAGS && length >= sizeof(uint32_t)) {
                // ifa_flags in the header is only 8 bits wide, so higher flags arrive only in this
                // attribute, whose value replaces the header's.
                std::memcpy(&address.flags, value, sizeof(uint32_t));
            }
        });
    }
    // Decided after the walk, so the result does not depend on the order of the two attributes. On
    // a point-to-point link IFA_ADDRESS is the other end, which is why IFA_LOCAL wins.
    if (address.address.isEmpty()) {
        address.address = peer; // IPv6 and broadcast links carry only IFA_ADDRESS
    }
    return address;
}

// Decodes one message's body, or none when it is of no interest.
std::optional<RouteMessage> parseMessage(const nlmsghdr& header, const char* body, size_t size) {
    RouteMessage message;
    message.sequence = header.nlmsg_seq;
    message.interrupted = (header.nlmsg_flags & NLM_F_DUMP_INTR) != 0;
    switch (header.nlmsg_type) {
    case NLMSG_DONE:
        message.body = DumpDone{};
        return message;
    case NLMSG_ERROR: {
        const auto error = readStruct<nlmsgerr>(body, size);
        if (!error || error->error == 0) {
            return std::nullopt; // an acknowledgement
        }
        // The kernel sends errno values negated: -16 is stored as 16.
        message.body = RequestFailed{-error->error};
        return message;
    }
    case RTM_NEWLINK:
    case RTM_DELLINK:
        if (auto link = parseLink(header.nlmsg_type, body, size)) {
            message.body = std::move(*link);
            return message;
        }
        return std::nullopt;
    case RTM_NEWADDR:
    case RTM_DELADDR:
        if (auto address = parseAddress(header.nlmsg_type, body, size)) {
            message.body = std::move(*address);
            return message;
        }
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

} // namespace

std::vector<RouteMessage> parseRouteMessages(const char* data, size_t size) {
    std::vector<RouteMessage> messages;
    while (const auto header = readStruct<nlmsghdr>(data, size)) {
        const size_t length = header->nlmsg_len;
        // The lower bound also keeps length - bodyOffset from wrapping, since the header is
        // already a multiple of 4 long. Messages decoded before a bad header are still returned.
        if (length < sizeof(nlmsghdr) || length > size) {
            break;
        }
        const size_t bodyOffset = align(sizeof(nlmsghdr));
        if (auto message = parseMessage(*header, data + bodyOffset, length - bodyOffset)) {
            messages.push_back(std::move(*message));
        }
        const size_t step = std::min(align(length), size);
        data += step;
        size -= step;
    }
    return messages;
}

} // namespace zib
