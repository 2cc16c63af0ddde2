#pragma once

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

namespace zib {

// A network interface appeared, changed or went away (RTM_NEWLINK /
// RTM_DELLINK).
struct LinkMessage {
    bool removed = false;
    int index = 0;
    QString name;
    unsigned flags = 0; // IFF_UP, IFF_RUNNING, IFF_LOOPBACK, ...
};

// An address was added, changed or removed (RTM_NEWADDR / RTM_DELADDR).
struct AddressMessage {
    bool removed = false;
    int index = 0;
    int family = 0;
    QByteArray address; // the local address (IFA_LOCAL, else IFA_ADDRESS)
    int prefixLength = 0;
    int scope = 0;      // RT_SCOPE_UNIVERSE for a global address
    uint32_t flags = 0; // IFA_F_*, with the 32-bit IFA_FLAGS when present
};

// The end of a dump (NLMSG_DONE).
struct DumpDone {};

// The kernel refused a request (NLMSG_ERROR with a non-zero code).
struct RequestFailed {
    int error = 0; // a positive errno value
};

// One decoded message with the header fields the reader needs.
struct RouteMessage {
    uint32_t sequence = 0;    // the request's sequence number; 0 for events
    bool interrupted = false; // NLM_F_DUMP_INTR: the dump is inconsistent
    std::variant<LinkMessage, AddressMessage, DumpDone, RequestFailed> body;
};

// Decodes one datagram read from a NETLINK_ROUTE socket. Messages of other
// types, link messages of other families (bridge ports) and attributes it does
// not need are skipped; decoding stops at the first malformed header.
std::vector<RouteMessage> parseRouteMessages(const char* data, size_t size);

} // namespace zib
