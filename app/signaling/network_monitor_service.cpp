/*
 * Turns connectivity reports into handler calls by comparing each change with the connected flag
 * and set of kinds kept from before. Starting launches a one-off check, which seeds that state
 * without calling a handler, and a subscription, whose changes call the handlers and then update
 * it. Both carry the generation number of their start, so results from an ended run are dropped.
 */
#include "app/signaling/network_monitor_service.h"

#include "app/core/errors.h"
#include "app/core/log_service.h"
#include "app/signaling/platform/netlink_connectivity.h"
#include "async/future.h"

#include <algorithm>

namespace zib {

namespace {

const QString kSource = QStringLiteral("NetworkMonitor");

void log(const QString& message) {
    hlog(message, kSource);
}

// An empty list counts as disconnected, just like one holding only none.
bool isConnected(const std::vector<ConnectionKind>& kinds) {
    return std::any_of(kinds.begin(), kinds.end(),
                       [](ConnectionKind k) { return k != ConnectionKind::none; });
}

} // namespace

NetworkMonitorService& NetworkMonitorService::shared() {
    static NetworkMonitorService instance(std::make_unique<NetlinkConnectivity>());
    return instance;
}

NetworkMonitorService::NetworkMonitorService(std::unique_ptr<Connectivity> connectivity)
    : _connectivity(std::move(connectivity)) {}

NetworkMonitorService::~NetworkMonitorService() {
    *_alive = false;
    _subscription.reset(); // detaches the listener before the facility goes
}

void NetworkMonitorService::startMonitoring() {
    if (_isMonitoring) {
        return;
    }
    _isMonitoring = true;
    // Stopping raises the counter too: start, stop, start gives 1, 2, 3, so a check begun in run 1
    // fails _isCurrent in run 3 although monitoring is on again.
    const int generation = ++_monitorGeneration;
    spawn(_checkInitialConnectivity(generation));
    _subscribe(generation);
    log(QStringLiteral("Started monitoring"));
}

QCoro::Task<void> NetworkMonitorService::stopMonitoring() {
    _isMonitoring = false;
    ++_monitorGeneration;
    // Moved out before the wait, so a startMonitoring call made meanwhile can store its own
    // subscription without this one being replaced or cancelling it.
    auto subscription = std::move(_subscription);
    if (subscription) {
        auto cancelled = subscription->cancel();
        co_await cancelled;
    }
    log(QStringLiteral("Stopped monitoring"));
}

QCoro::Task<void> NetworkMonitorService::_checkInitialConnectivity(int generation) {
    // This copy of the pointer lives in the coroutine, so the flag stays readable if the monitor
    // is destroyed during the wait.
    const auto alive = _alive;
    std::vector<ConnectionKind> kinds;
    std::exception_ptr failure;
    try {
        auto check = _connectivity->checkConnectivity();
        kinds = co_await check;
    } catch (...) {
        failure = std::current_exception();
    }
    // The flag has to be tested first, because _isCurrent reads members of the monitor. A failure
    // is held until here so that an ended run logs nothing.
    if (!*alive || !_isCurrent(generation)) {
        co_return;
    }
    if (failure) {
        log(QStringLiteral("Failed to check connectivity: ") + errorText(failure));
        co_return;
    }
    _wasConnected = isConnected(kinds);
    _lastKinds = std::set<ConnectionKind>(kinds.begin(), kinds.end());
    log(QStringLiteral("Initial network state: ") +
        (_wasConnected ? QStringLiteral("connected") : QStringLiteral("disconnected")));
}

void NetworkMonitorService::_subscribe(int generation) {
    try {
        _subscription = _connectivity->subscribe(
            [this, generation](const std::vector<ConnectionKind>& kinds) {
                _handleChange(kinds, generation);
            },
            [](std::exception_ptr) {}); // stream errors are ignored
    } catch (...) {
        // Without a subscription the monitor only has its initial check.
    }
}

void NetworkMonitorService::_handleChange(const std::vector<ConnectionKind>& kinds, int generation) {
    if (!_isCurrent(generation)) {
        return;
    }
    const bool connected = isConnected(kinds);
    std::set<ConnectionKind> newKinds(kinds.begin(), kinds.end());
    log(QStringLiteral("Network changed: ") + describeConnectionKinds(kinds) +
        QStringLiteral(" (connected: ") + (connected ? QStringLiteral("true") : QStringLiteral("false")) +
        QLatin1Char(')'));
    if (!_wasConnected && connected) {
        log(QStringLiteral("Network became available"));
        _call(onNetworkAvailable);
    }
    if (_wasConnected && !connected) {
        log(QStringLiteral("Network became unavailable"));
        _call(onNetworkUnavailable);
    }
    // Going from {wifi} to {wifi, vpn} calls unavailable, then available. Sets are compared, so
    // the same kinds in another order or repeated do not count as a route change.
    if (_wasConnected && connected && newKinds != _lastKinds) {
        log(QStringLiteral("Network route changed, triggering reconnect"));
        _call(onNetworkUnavailable);
        _call(onNetworkAvailable);
    }
    // Stored last, because the tests above need the previous state; their conditions exclude one
    // another, so a return from offline on a different kind is not also handled as a route change.
    _wasConnected = connected;
    _lastKinds = std::move(newKinds);
}

void NetworkMonitorService::_call(const Handler& handler) {
    // A copy: the handler may replace or clear itself while it runs.
    if (auto call = handler) {
        call();
    }
}

} // namespace zib
