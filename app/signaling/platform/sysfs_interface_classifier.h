#pragma once

#include "app/signaling/connectivity.h"

#include <QString>

namespace zib {

// Tells what kind of connection a network interface is, from its entry in the
// kernel's device tree (/sys/class/net/<name>/). The netlink connectivity
// facility asks it for every interface that carries a route out; tests give
// it a small fake tree.
class SysfsInterfaceClassifier {
public:
    static inline const QString kDefaultRoot = QStringLiteral("/sys/class/net");

    explicit SysfsInterfaceClassifier(QString root = kDefaultRoot);

    // Wireless → wifi, a WWAN modem → mobile, tun/tap, WireGuard or PPP →
    // vpn, Bluetooth → bluetooth, any other physical device → ethernet,
    // everything else (virtual, unknown, vanished) → other.
    ConnectionKind classify(const QString& interfaceName) const;

private:
    QString _root;
};

} // namespace zib
