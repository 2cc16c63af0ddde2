/*
 * Reduces a peer address to a text key that is equal for addresses of one source.
 */
#include "tools/relay/source_address.h"

namespace zib::relay {

namespace {
constexpr int kIpv6SourcePrefix = 64;
}

QString sourceKey(const QHostAddress& address) {
    bool isIpv4 = false;
    const quint32 ipv4 = address.toIPv4Address(&isIpv4);
    // Tested before the protocol, as IPv4-mapped peers would otherwise all share the key "::/64".
    if (isIpv4) {
        return QHostAddress(ipv4).toString();
    }
    if (address.protocol() != QAbstractSocket::IPv6Protocol) {
        return address.toString();
    }
    Q_IPV6ADDR bytes = address.toIPv6Address();
    // 64 / 8 = 8, so bytes 8 to 15 are cleared; the prefix must be a multiple of 8.
    for (int i = kIpv6SourcePrefix / 8; i < 16; ++i) {
        bytes[i] = 0;
    }
    return QHostAddress(bytes).toString() + QStringLiteral("/%1").arg(kIpv6SourcePrefix);
}

} // namespace zib::relay
