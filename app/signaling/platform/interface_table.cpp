/*
 * Keeps the links and usable addresses that route messages describe and derives the machine's
 * connection kinds from them. The two apply methods fill separate maps keyed by interface index,
 * so an address may arrive before its link; kinds joins the maps.
 */
#include "app/signaling/platform/interface_table.h"

#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

namespace zib {

namespace {

// A global address the interface can send from: not one whose duplicate
// detection failed or is still running (unless it may be used meanwhile).
bool isUsableGlobal(const AddressMessage& address) {
    if (address.scope != RT_SCOPE_UNIVERSE || address.address.isEmpty()) {
        return false;
    }
    if ((address.flags & IFA_F_DADFAILED) != 0) {
        return false;
    }
    return (address.flags & IFA_F_TENTATIVE) == 0 || (address.flags & IFA_F_OPTIMISTIC) != 0;
}

bool carriesTraffic(unsigned flags) {
    return (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0 && (flags & IFF_LOOPBACK) == 0;
}

} // namespace

void InterfaceTable::apply(const LinkMessage& link) {
    if (link.removed) {
        _links.erase(link.index);
        // The addresses go with the link, so a later interface with the same index does not
        // inherit them.
        _globalAddresses.erase(link.index);
        return;
    }
    Link& entry = _links[link.index];
    // A message without a name keeps the one already known, while the flags are replaced each
    // time.
    if (!link.name.isEmpty()) {
        entry.name = link.name;
    }
    entry.flags = link.flags;
}

void InterfaceTable::apply(const AddressMessage& address) {
    const AddressKey key{address.family, address.address, address.prefixLength};
    if (!address.removed && isUsableGlobal(address)) {
        _globalAddresses[address.index].insert(key);
        return;
    }
    // Removed, or changed into an address that does not count (yet).
    const auto found = _globalAddresses.find(address.index);
    if (found != _globalAddresses.end()) {
        found->second.erase(key);
        if (found->second.empty()) {
            // An emptied set must go too: kinds only asks whether the index has an entry, so an
            // empty one would still count the interface as connected.
            _globalAddresses.erase(found);
        }
    }
}

void InterfaceTable::clear() {
    _links.clear();
    _globalAddresses.clear();
}

std::vector<ConnectionKind> InterfaceTable::kinds(const Classifier& classify) const {
    std::set<ConnectionKind> kinds;
    for (const auto& [index, link] : _links) {
        if (carriesTraffic(link.flags) && _globalAddresses.count(index) != 0) {
            kinds.insert(classify(link.name));
        }
    }
    if (kinds.empty()) {
        return {ConnectionKind::none};
    }
    return {kinds.begin(), kinds.end()};
}

} // namespace zib
