#pragma once

#include <QHostAddress>
#include <QString>

namespace zib::relay {

// The source a limit per address counts a peer under: an IPv4 address (also
// when it arrives IPv4-mapped), or the /64 network of an IPv6 address, since
// one IPv6 host commonly holds a whole /64. The connection limiter and the
// pairing broker key their counts by it.
QString sourceKey(const QHostAddress& address);

} // namespace zib::relay
