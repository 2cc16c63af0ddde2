/*
 * Passes connectivity questions to a shared NetlinkInterfaceWatcher and wraps each registered
 * listener in a subscription that removes it again.
 */
#include "app/signaling/platform/netlink_connectivity.h"

#include "app/signaling/platform/netlink_interface_watcher.h"

namespace zib {

namespace {

// Holds the watcher weakly, so a subscription that outlives the facility does not keep the watcher
// alive.
class WatcherSubscription : public ConnectivitySubscription {
public:
    WatcherSubscription(std::weak_ptr<NetlinkInterfaceWatcher> watcher, int id)
        : _watcher(std::move(watcher))
        , _id(id) {}
    ~WatcherSubscription() override { detach(); }

    QCoro::Task<void> cancel() override {
        detach();
        co_return;
    }

private:
    void detach() {
        // The exchange empties _watcher, so the destructor does nothing after cancel and the
        // listener is removed once. If the watcher is already gone, lock gives null and nothing is
        // left to remove.
        if (const auto watcher = std::exchange(_watcher, {}).lock()) {
            watcher->removeListener(_id);
        }
    }

    std::weak_ptr<NetlinkInterfaceWatcher> _watcher;
    int _id;
};

} // namespace

NetlinkConnectivity::NetlinkConnectivity(SysfsInterfaceClassifier classifier)
    : _watcher(std::make_shared<NetlinkInterfaceWatcher>(std::move(classifier))) {}

NetlinkConnectivity::~NetlinkConnectivity() = default;

QCoro::Task<std::vector<ConnectionKind>> NetlinkConnectivity::checkConnectivity() {
    // Only the future is awaited: the answer arrives even if this facility
    // goes away meanwhile (as an error).
    auto kinds = _watcher->currentKinds();
    co_return co_await kinds;
}

std::unique_ptr<ConnectivitySubscription> NetlinkConnectivity::subscribe(ChangeListener onChange,
                                                                         ErrorListener onError) {
    // This may throw when the netlink socket cannot be opened; the caller then gets no
    // subscription.
    const int id = _watcher->addListener(std::move(onChange), std::move(onError));
    return std::make_unique<WatcherSubscription>(_watcher, id);
}

} // namespace zib
