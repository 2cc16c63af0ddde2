#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

namespace zib {

// How the machine currently reaches the network. `none` is reported alone
// when no interface counts.
enum class ConnectionKind { wifi, ethernet, mobile, vpn, bluetooth, other, none };

// The kind's name as logged: "wifi", "ethernet", ...
QString connectionKindName(ConnectionKind kind);

// A list of kinds as logged, in the list's order: "[wifi, vpn]".
QString describeConnectionKinds(const std::vector<ConnectionKind>& kinds);

// A listener on a connectivity change stream. Destroying it detaches the
// listener at once; cancel() does the same and completes once the facility
// has released whatever the listener held.
class ConnectivitySubscription {
public:
    virtual ~ConnectivitySubscription() = default;
    virtual QCoro::Task<void> cancel() = 0;
};

// The operating system's connectivity facility, as the network monitor sees
// it: a one-off query and a change stream. Everything is called and delivered
// on the main thread. Tests substitute a fake that feeds events.
class Connectivity {
public:
    using ChangeListener = std::function<void(const std::vector<ConnectionKind>&)>;
    using ErrorListener = std::function<void(std::exception_ptr)>;

    virtual ~Connectivity() = default;

    // The current kinds (at least one entry; `none` alone when offline).
    // Throws when the facility cannot be queried.
    virtual QCoro::Task<std::vector<ConnectionKind>> checkConnectivity() = 0;

    // Calls onChange with the new list whenever the set of kinds changes, and
    // onError when the stream fails. Throws when it cannot subscribe.
    virtual std::unique_ptr<ConnectivitySubscription> subscribe(ChangeListener onChange,
                                                                ErrorListener onError) = 0;
};

} // namespace zib
