/*
 * Checks that SysfsInterfaceClassifier derives the kind of a network interface from the files,
 * folders and links below a given root. FakeSysfs builds such a tree in a temporary directory, and
 * the test compares one expected kind per name. Several entries differ in a single detail, so each
 * shows which mark decides.
 */
#include "app/signaling/platform/sysfs_interface_classifier.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace zib;

namespace {

// A small copy of /sys/class/net: one folder per interface with the entries
// the kernel gives that kind of device.
class FakeSysfs {
public:
    FakeSysfs() { QDir(dir.path()).mkpath(QStringLiteral("class/net")); }

    QString root() const { return dir.filePath(QStringLiteral("class/net")); }

    // Writes each map entry as a file inside the interface's folder. A failed assertion leaves
    // only this function, and the test goes on with an incomplete entry.
    void add(const QString& name, const QStringList& folders,
             const std::map<QString, QByteArray>& files = {}) {
        const QDir entry(QDir(root()).filePath(name));
        QDir().mkpath(entry.path());
        for (const auto& folder : folders) {
            entry.mkpath(folder);
        }
        for (const auto& [file, content] : files) {
            QFile out(entry.filePath(file));
            ASSERT_TRUE(out.open(QIODevice::WriteOnly));
            out.write(content);
        }
    }
    // A device link like the kernel's: a symbolic link to the parent device.
    void linkDevice(const QString& name) {
        // All linked interfaces share this one target. It must exist, or the links would dangle.
        QDir().mkpath(dir.filePath(QStringLiteral("devices/pci0000:00/0000:00:03.0")));
        QFile::link(dir.filePath(QStringLiteral("devices/pci0000:00/0000:00:03.0")),
                    QDir(QDir(root()).filePath(name)).filePath(QStringLiteral("device")));
    }

    QTemporaryDir dir;
};

TEST(SysfsInterfaceClassifier, KindFromTheDeviceTree) {
    FakeSysfs sysfs;
    // Also has the device link and the type of a wired card, so the wireless marks have to win
    // over those.
    sysfs.add("wlan0", {"wireless"}, {{"uevent", "DEVTYPE=wlan\nINTERFACE=wlan0\n"}, {"type", "1\n"}});
    sysfs.linkDevice("wlan0");
    // No DEVTYPE here: the phy80211 folder is all that tells it from other interfaces.
    sysfs.add("wlp2s0", {"phy80211"}, {{"uevent", "INTERFACE=wlp2s0\n"}});
    sysfs.add("wwan0", {}, {{"uevent", "DEVTYPE=wwan\nINTERFACE=wwan0\n"}, {"type", "1\n"}});
    sysfs.linkDevice("wwan0");
    // Has no uevent file at all, so a missing file must not end the classification early.
    sysfs.add("tun0", {}, {{"tun_flags", "0x1001\n"}, {"type", "65534\n"}});
    sysfs.add("wg0", {}, {{"uevent", "DEVTYPE=wireguard\nINTERFACE=wg0\n"}, {"type", "65534\n"}});
    // Without a DEVTYPE or a special folder, only the type and the name are left to recognise it
    // by.
    sysfs.add("ppp0", {}, {{"uevent", "INTERFACE=ppp0\n"}, {"type", "512\n"}});
    sysfs.add("bnep0", {}, {{"uevent", "DEVTYPE=bluetooth\nINTERFACE=bnep0\n"}, {"type", "1\n"}});
    sysfs.linkDevice("bnep0");
    sysfs.add("enp0s3", {}, {{"uevent", "INTERFACE=enp0s3\n"}, {"type", "1\n"}});
    sysfs.linkDevice("enp0s3");
    // Same contents as enp0s3 but no device link, which is what makes it other instead of
    // ethernet.
    sysfs.add("veth0", {}, {{"uevent", "INTERFACE=veth0\n"}, {"type", "1\n"}});
    sysfs.add("br0", {"bridge"}, {{"uevent", "DEVTYPE=bridge\nINTERFACE=br0\n"}, {"type", "1\n"}});
    // The folder above the root has a device link: a lookup that escapes the
    // root would call ".." ethernet.
    QFile::link(sysfs.dir.path(), QDir(sysfs.root()).filePath(QStringLiteral("../device")));

    const SysfsInterfaceClassifier classifier(sysfs.root());
    // The last four names have no entry of their own. "../net/enp0s3" leads back to a real
    // ethernet folder, and the empty name to the root itself, yet both must give other.
    const std::vector<std::pair<const char*, ConnectionKind>> rows = {
        {"wlan0", ConnectionKind::wifi},
        {"wlp2s0", ConnectionKind::wifi},
        {"wwan0", ConnectionKind::mobile},
        {"tun0", ConnectionKind::vpn},
        {"wg0", ConnectionKind::vpn},
        {"ppp0", ConnectionKind::vpn},
        {"bnep0", ConnectionKind::bluetooth},
        {"enp0s3", ConnectionKind::ethernet},
        {"veth0", ConnectionKind::other},
        {"br0", ConnectionKind::other},
        {"vanished0", ConnectionKind::other},
        {"..", ConnectionKind::other},
        {"../net/enp0s3", ConnectionKind::other},
        {"", ConnectionKind::other},
    };
    for (const auto& [name, kind] : rows) {
        EXPECT_EQ(classifier.classify(QString::fromLatin1(name)), kind) << name;
    }
}

} // namespace
