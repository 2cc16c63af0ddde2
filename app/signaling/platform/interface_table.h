#pragma once

#include "app/signaling/connectivity.h"
#include "app/signaling/platform/netlink_route_parser.h"

#include <QByteArray>
#include <QString>
#include <functional>
#include <map>
#include <set>
#include <tuple>
#include <vector>

namespace zib {

// The machine's network interfaces and their usable global addresses, kept up
// to date from route messages. Knows which interfaces carry a route out: up
// and running, not loopback, with at least one global address that is not
// still being checked for duplicates. Owned by the netlink connectivity
// facility.
class InterfaceTable {
public:
    using Classifier = std::function<ConnectionKind(const QString& interfaceName)>;

    void apply(const LinkMessage& link);
    void apply(const AddressMessage& address);
    void clear();

    // The sorted, distinct kinds of the interfaces that count; `none` alone
    // when no interface counts.
    std::vector<ConnectionKind> kinds(const Classifier& classify) const;

private:
    struct Link {
        QString name;
        unsigned flags = 0;
    };
    using AddressKey = std::tuple<int, QByteArray, int>; // family, address, prefix length

    std::map<int, Link> _links;
    std::map<int, std::set<AddressKey>> _globalAddresses; // by interface index
};

} // namespace zib
