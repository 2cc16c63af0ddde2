/*
 * Sorts a network interface into a connection kind by looking at files in its directory under
 * _root. classify runs its tests from the specific to the general and returns at the first match,
 * so their order is part of the result. Nothing is cached: each call reads the tree again.
 */
#include "app/signaling/platform/sysfs_interface_classifier.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace zib {

namespace {

constexpr int kArpHardwarePpp = 512; // ARPHRD_PPP in the interface's "type"

// A file that cannot be opened gives an empty array, the same as an empty file, so callers need no
// separate error path.
QByteArray readSmallFile(const QString& path) {
    constexpr qint64 kMaxSize = 4096;
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.read(kMaxSize) : QByteArray();
}

// The DEVTYPE line of the interface's uevent ("wlan", "wwan", "wireguard",
// "bluetooth", ...), or empty.
QByteArray deviceType(const QDir& entry) {
    for (const QByteArray& line : readSmallFile(entry.filePath(QStringLiteral("uevent"))).split('\n')) {
        if (line.startsWith("DEVTYPE=")) {
            return line.mid(static_cast<int>(qstrlen("DEVTYPE="))).trimmed();
        }
    }
    return {};
}

bool exists(const QDir& entry, const char* name) {
    return QFileInfo::exists(entry.filePath(QString::fromLatin1(name)));
}

} // namespace

SysfsInterfaceClassifier::SysfsInterfaceClassifier(QString root)
    : _root(std::move(root)) {}

ConnectionKind SysfsInterfaceClassifier::classify(const QString& interfaceName) const {
    // Interface names never contain a slash and are never "." or "..";
    // anything else is not looked up.
    if (interfaceName.isEmpty() || interfaceName.contains(QLatin1Char('/')) ||
        interfaceName == QStringLiteral(".") || interfaceName == QStringLiteral("..")) {
        return ConnectionKind::other;
    }
    const QDir entry(QDir(_root).filePath(interfaceName));
    if (!entry.exists()) {
        return ConnectionKind::other;
    }
    const QByteArray type = deviceType(entry);
    if (exists(entry, "wireless") || exists(entry, "phy80211") || type == "wlan") {
        return ConnectionKind::wifi;
    }
    if (type == "wwan") {
        return ConnectionKind::mobile;
    }
    // The type file holds a number as text, so "512" and a newline is trimmed and read as 512. A
    // missing file converts to 0 and does not match.
    if (exists(entry, "tun_flags") || type == "wireguard" ||
        readSmallFile(entry.filePath(QStringLiteral("type"))).trimmed().toInt() == kArpHardwarePpp) {
        return ConnectionKind::vpn;
    }
    if (type == "bluetooth") {
        return ConnectionKind::bluetooth;
    }
    // Must stay below the other tests: a wireless card or a modem usually has a device link too
    // and would be taken for ethernet.
    if (exists(entry, "device")) {
        return ConnectionKind::ethernet;
    }
    return ConnectionKind::other;
}

} // namespace zib
