#pragma once

#include "app/signaling/connectivity.h"
#include "app/signaling/platform/sysfs_interface_classifier.h"

#include <memory>

namespace zib {

class NetlinkInterfaceWatcher;

// The connectivity facility on Linux: the kinds of the interfaces that are up
// and have a global address, followed through rtnetlink; each interface's
// kind comes from sysfs. NetworkMonitorService::shared() runs on it.
class NetlinkConnectivity : public Connectivity {
public:
    explicit NetlinkConnectivity(SysfsInterfaceClassifier classifier = SysfsInterfaceClassifier());
    ~NetlinkConnectivity() override;

    QCoro::Task<std::vector<ConnectionKind>> checkConnectivity() override;
    std::unique_ptr<ConnectivitySubscription> subscribe(ChangeListener onChange,
                                                        ErrorListener onError) override;

private:
    std::shared_ptr<NetlinkInterfaceWatcher> _watcher;
};

} // namespace zib
