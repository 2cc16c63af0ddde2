/*
 * Feeds link and address messages to an interface table and checks which connection kinds it
 * reports. Messages are matched to an interface by its index and may come in either order. An
 * interface counts once it is up, running, not a loopback and has at least one usable address. The
 * result is sorted and free of repeats, and it is {none} when nothing counts. Small builders make
 * the messages, and byName supplies the classification that the table asks for.
 */
#include "app/signaling/platform/interface_table.h"

#include <functional>
#include <gtest/gtest.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

using namespace zib;

namespace {

using Kinds = std::vector<ConnectionKind>;
// Both flags are needed: the rows with IFF_UP alone and with IFF_RUNNING alone each end in {none}.
constexpr unsigned kUp = IFF_UP | IFF_RUNNING;

LinkMessage link(int index, const char* name, unsigned flags) {
    return {false, index, name, flags};
}
// A removal brings only the index, without name or flags, so the table has to find the interface
// by that.
LinkMessage linkRemoved(int index) {
    return {true, index, {}, 0};
}
// By default a global IPv4 address that is ready for use. The bytes need not form a real address,
// since they only tell the addresses of one interface apart. Rows that pass flags write the scope
// as 0, which is RT_SCOPE_UNIVERSE.
AddressMessage address(int index, const char* bytes, int scope = RT_SCOPE_UNIVERSE, uint32_t flags = 0,
                       bool removed = false) {
    return {removed, index, AF_INET, QByteArray(bytes), 24, scope, flags};
}

// Classifies by the start of the name alone, so a rename from en0 to wl0 changes the kind from
// ethernet to wifi.
ConnectionKind byName(const QString& name) {
    if (name.startsWith(QStringLiteral("wl"))) {
        return ConnectionKind::wifi;
    }
    if (name.startsWith(QStringLiteral("en"))) {
        return ConnectionKind::ethernet;
    }
    if (name.startsWith(QStringLiteral("tun"))) {
        return ConnectionKind::vpn;
    }
    return ConnectionKind::other;
}

TEST(InterfaceTable, KindsOfTheInterfacesThatCarryTraffic) {
    using Step = std::function<void(InterfaceTable&)>;
    // Wraps a link or an address message, copied into the closure, as one kind of step, so that a
    // row can mix both with a direct call such as clear().
    const auto apply = [](auto message) { return Step([message](InterfaceTable& t) { t.apply(message); }); };
    struct Row {
        const char* name;
        std::vector<Step> steps;
        Kinds kinds;
    };
    // A second message for the same address replaces the first: address a without the tentative
    // flag makes en0 usable. After index 2 is removed and reused by en1, the result is {none}; an
    // address kept from en0 would wrongly make it ethernet. In the row with several interfaces
    // tun0 comes first and en0 and en1 share a kind, yet the result is wifi, ethernet, vpn, with
    // ethernet once.
    const std::vector<Row> rows = {
        {"nothing known", {}, {ConnectionKind::none}},
        {"up, running, global address",
         {apply(link(2, "en0", kUp)), apply(address(2, "a"))},
         {ConnectionKind::ethernet}},
        {"the address may come before its link",
         {apply(address(2, "a")), apply(link(2, "en0", kUp))},
         {ConnectionKind::ethernet}},
        {"loopback never counts",
         {apply(link(1, "lo", kUp | IFF_LOOPBACK)), apply(address(1, "a"))},
         {ConnectionKind::none}},
        {"up without carrier",
         {apply(link(2, "en0", IFF_UP)), apply(address(2, "a"))},
         {ConnectionKind::none}},
        {"taken down",
         {apply(link(2, "en0", kUp)), apply(address(2, "a")), apply(link(2, "en0", IFF_RUNNING))},
         {ConnectionKind::none}},
        {"link-local and host addresses only",
         {apply(link(2, "en0", kUp)), apply(address(2, "a", RT_SCOPE_LINK)),
          apply(address(2, "b", RT_SCOPE_HOST))},
         {ConnectionKind::none}},
        {"still checking for duplicates",
         {apply(link(2, "en0", kUp)), apply(address(2, "a", 0, IFA_F_TENTATIVE))},
         {ConnectionKind::none}},
        {"duplicate check done",
         {apply(link(2, "en0", kUp)), apply(address(2, "a", 0, IFA_F_TENTATIVE)), apply(address(2, "a"))},
         {ConnectionKind::ethernet}},
        {"optimistic addresses are usable at once",
         {apply(link(2, "en0", kUp)), apply(address(2, "a", 0, IFA_F_TENTATIVE | IFA_F_OPTIMISTIC))},
         {ConnectionKind::ethernet}},
        {"a duplicate address",
         {apply(link(2, "en0", kUp)), apply(address(2, "a", 0, IFA_F_DADFAILED))},
         {ConnectionKind::none}},
        {"one of two addresses removed",
         {apply(link(2, "en0", kUp)), apply(address(2, "a")), apply(address(2, "b")),
          apply(address(2, "a", 0, 0, true))},
         {ConnectionKind::ethernet}},
        {"the last address removed",
         {apply(link(2, "en0", kUp)), apply(address(2, "a")), apply(address(2, "a", 0, 0, true))},
         {ConnectionKind::none}},
        {"a removed interface takes its addresses along",
         {apply(link(2, "en0", kUp)), apply(address(2, "a")), apply(linkRemoved(2)),
          apply(link(2, "en1", kUp))},
         {ConnectionKind::none}},
        {"a renamed interface is classified by its new name",
         {apply(link(2, "en0", kUp)), apply(address(2, "a")), apply(link(2, "wl0", kUp))},
         {ConnectionKind::wifi}},
        {"a change without a name keeps the name",
         {apply(link(2, "wl0", kUp)), apply(address(2, "a")), apply(link(2, "", kUp))},
         {ConnectionKind::wifi}},
        {"several interfaces, sorted and distinct",
         {apply(link(5, "tun0", kUp)), apply(address(5, "t")), apply(link(3, "en1", kUp)),
          apply(address(3, "c")), apply(link(2, "en0", kUp)), apply(address(2, "a")),
          apply(link(4, "wl0", kUp)), apply(address(4, "w"))},
         {ConnectionKind::wifi, ConnectionKind::ethernet, ConnectionKind::vpn}},
        {"cleared",
         {apply(link(2, "en0", kUp)), apply(address(2, "a")), [](InterfaceTable& t) { t.clear(); }},
         {ConnectionKind::none}},
    };
    for (const auto& row : rows) {
        // Each row starts from an empty table, and the kinds are read only after its last step, so
        // states in between are not checked.
        InterfaceTable table;
        for (const auto& step : row.steps) {
            step(table);
        }
        EXPECT_EQ(table.kinds(byName), row.kinds) << row.name;
    }
}

} // namespace
