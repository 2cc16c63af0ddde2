#pragma once

#include "app/signaling/connectivity.h"
#include "app/signaling/platform/interface_table.h"
#include "app/signaling/platform/sysfs_interface_classifier.h"
#include "async/future.h"

#include <QSocketNotifier>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace zib {

// Follows the kernel's interface table over one NETLINK_ROUTE socket (link
// and address groups, read through a QSocketNotifier on the main thread):
// dumps links and then addresses, applies every change, and tells its
// listeners when the set of connection kinds changes. The socket is open only
// while someone listens or waits for an answer. Owned by NetlinkConnectivity;
// subscriptions hold it weakly.
class NetlinkInterfaceWatcher : public std::enable_shared_from_this<NetlinkInterfaceWatcher> {
public:
    using ChangeListener = Connectivity::ChangeListener;
    using ErrorListener = Connectivity::ErrorListener;

    explicit NetlinkInterfaceWatcher(SysfsInterfaceClassifier classifier);
    ~NetlinkInterfaceWatcher();
    NetlinkInterfaceWatcher(const NetlinkInterfaceWatcher&) = delete;
    NetlinkInterfaceWatcher& operator=(const NetlinkInterfaceWatcher&) = delete;

    // The current kinds, once the table has been read. Fails when the socket
    // cannot be opened or the kernel refuses the dump.
    Future<std::vector<ConnectionKind>> currentKinds();

    // Registers a listener for later changes; throws std::system_error when
    // the socket cannot be opened. Returns the id for removeListener.
    int addListener(ChangeListener onChange, ErrorListener onError);
    void removeListener(int id);

private:
    enum class Phase { closed, dumpingLinks, dumpingAddresses, synchronized };
    struct Listener {
        ChangeListener onChange;
        ErrorListener onError;
    };

    void _open();
    void _close();
    void _reopen();
    void _releaseIfUnused();
    void _requestDump(uint16_t type);
    void _readAvailable();
    void _handle(const RouteMessage& message);
    void _handleDumpReply(const RouteMessage& message);
    void _finishBatch();
    void _fail(std::exception_ptr error);

    SysfsInterfaceClassifier _classifier;
    int _socket = -1;
    QSocketNotifier* _notifier = nullptr;
    bool _reading = false; // inside the notifier's signal
    Phase _phase = Phase::closed;
    uint32_t _sequence = 0; // of the dump in flight
    bool _dumpInterrupted = false;
    InterfaceTable _table;
    std::optional<std::vector<ConnectionKind>> _reported; // last kinds answered or announced
    std::vector<Completer<std::vector<ConnectionKind>>> _pendingChecks;
    std::map<int, Listener> _listeners;
    int _nextListenerId = 0;
};

} // namespace zib
