#pragma once

#include "app/signaling/connectivity.h"

#include <QCoro/QCoroTask>
#include <functional>
#include <memory>
#include <set>
#include <vector>

namespace zib {

// Watches the machine's connectivity and tells its owner (the session
// manager) when the network goes away, comes back, or changes route. The
// owner sets the two handlers, calls startMonitoring once it is running and
// stopMonitoring at shutdown. Runs on the main thread.
class NetworkMonitorService {
public:
    using Handler = std::function<void()>;

    // The process-wide monitor, on the operating system's facility.
    static NetworkMonitorService& shared();

    explicit NetworkMonitorService(std::unique_ptr<Connectivity> connectivity);
    ~NetworkMonitorService();
    NetworkMonitorService(const NetworkMonitorService&) = delete;
    NetworkMonitorService& operator=(const NetworkMonitorService&) = delete;

    // Called when the network comes back, and after onNetworkUnavailable
    // when the route changes. Either may be empty.
    Handler onNetworkAvailable;
    // Called when the network goes away, and first when the route changes.
    Handler onNetworkUnavailable;

    // Starts the initial check and the change subscription; does nothing
    // while already monitoring.
    void startMonitoring();
    // Stops delivering events at once; completes when the subscription is
    // cancelled.
    QCoro::Task<void> stopMonitoring();

    bool isMonitoring() const { return _isMonitoring; }

private:
    QCoro::Task<void> _checkInitialConnectivity(int generation);
    void _subscribe(int generation);
    void _handleChange(const std::vector<ConnectionKind>& kinds, int generation);
    bool _isCurrent(int generation) const { return _isMonitoring && generation == _monitorGeneration; }
    static void _call(const Handler& handler);

    std::unique_ptr<Connectivity> _connectivity;
    std::unique_ptr<ConnectivitySubscription> _subscription;
    bool _wasConnected = true;
    std::set<ConnectionKind> _lastKinds;
    bool _isMonitoring = false;
    int _monitorGeneration = 0;
    // Cleared by the destructor: an initial check that answers later finds
    // the monitor gone and ends without touching it.
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace zib
