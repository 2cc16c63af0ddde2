/*
 * Follows the kernel's interface table over a netlink socket and tells listeners when the
 * connection kinds change. _open joins the change groups and requests a listing of the links,
 * whose end triggers the listing of the addresses. _readAvailable feeds the datagrams to _handle,
 * and _finishBatch reports once both listings are in. The socket is released when neither
 * listeners nor pending checks are left. A failure while reading closes the watcher and reaches
 * both through _fail.
 */
#include "app/signaling/platform/netlink_interface_watcher.h"

#include <QScopedValueRollback>
#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace zib {

namespace {

constexpr int kReceiveBufferSize = 1 << 20;  // room for a burst of events before the kernel drops them
constexpr size_t kInitialBufferSize = 16384; // grown when a datagram is larger
constexpr unsigned kGroups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;

std::system_error systemError(int error, const char* what) {
    return std::system_error(error, std::generic_category(), what);
}

// Receives one datagram from the kernel into buffer (grown to fit); returns
// its size, or -1 with errno set. sender receives the sending port.
ssize_t receiveDatagram(int socket, std::vector<char>& buffer, sockaddr_nl& sender) {
    for (;;) {
        // An empty peek with MSG_TRUNC returns the datagram's full size and leaves it queued, so
        // the buffer can grow first; a read into a short buffer would lose the rest.
        const ssize_t size = ::recv(socket, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
        if (size < 0 && errno == EINTR) {
            continue;
        }
        if (size < 0) {
            return size;
        }
        if (static_cast<size_t>(size) > buffer.size()) {
            buffer.resize(static_cast<size_t>(size));
        }
        iovec vector{buffer.data(), buffer.size()};
        msghdr header{};
        header.msg_name = &sender;
        header.msg_namelen = sizeof(sender);
        header.msg_iov = &vector;
        header.msg_iovlen = 1;
        const ssize_t received = ::recvmsg(socket, &header, MSG_DONTWAIT);
        if (received < 0 && errno == EINTR) {
            continue;
        }
        return received;
    }
}

} // namespace

NetlinkInterfaceWatcher::NetlinkInterfaceWatcher(SysfsInterfaceClassifier classifier)
    : _classifier(std::move(classifier)) {}

NetlinkInterfaceWatcher::~NetlinkInterfaceWatcher() {
    _close();
    const auto closed = std::make_exception_ptr(std::runtime_error("the connectivity monitor was closed"));
    // Callers still waiting get an error instead of a future that never completes.
    for (auto& check : std::exchange(_pendingChecks, {})) {
        check.completeError(closed);
    }
}

Future<std::vector<ConnectionKind>> NetlinkInterfaceWatcher::currentKinds() {
    // During a reopen _reported still holds the old answer, so it is used only while synchronized;
    // otherwise the caller waits for the new listing.
    if (_phase == Phase::synchronized && _reported) {
        return Future<std::vector<ConnectionKind>>::completed(*_reported);
    }
    if (_phase == Phase::closed) {
        try {
            _open();
        } catch (...) {
            // A failed opening is delivered through the future here, while addListener lets it
            // throw.
            return Future<std::vector<ConnectionKind>>::failed(std::current_exception());
        }
    }
    _pendingChecks.emplace_back();
    return _pendingChecks.back().future();
}

int NetlinkInterfaceWatcher::addListener(ChangeListener onChange, ErrorListener onError) {
    // Opened before the listener is stored, so a failure leaves no entry behind. The listener is
    // not told the present kinds, only later changes.
    if (_phase == Phase::closed) {
        _open();
    }
    const int id = _nextListenerId++;
    _listeners.emplace(id, Listener{std::move(onChange), std::move(onError)});
    return id;
}

void NetlinkInterfaceWatcher::removeListener(int id) {
    _listeners.erase(id);
    _releaseIfUnused();
}

void NetlinkInterfaceWatcher::_open() {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) {
        throw systemError(errno, "cannot open a netlink socket");
    }
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBufferSize, sizeof(kReceiveBufferSize)); // best effort
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = kGroups;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
        // Saved because close may overwrite errno.
        const int error = errno;
        ::close(fd);
        throw systemError(error, "cannot listen to interface changes");
    }
    _socket = fd;
    _notifier = new QSocketNotifier(fd, QSocketNotifier::Read);
    QObject::connect(_notifier, &QSocketNotifier::activated, [this] { _readAvailable(); });
    _table.clear();
    _phase = Phase::dumpingLinks;
    try {
        // The socket already belongs to the change groups, so a change made during the listing
        // arrives as an event and does not fall between the two.
        _requestDump(RTM_GETLINK);
    } catch (...) {
        // Undoes the half-finished opening, so the phase is closed again and a later call can
        // retry.
        _close();
        throw;
    }
}

// Leaves _reported alone, because _reopen needs it to notice changes that were missed; callers
// that end the watch reset it themselves.
void NetlinkInterfaceWatcher::_close() {
    if (_notifier) {
        _notifier->setEnabled(false);
        _notifier->disconnect();
        if (_reading) {
            _notifier->deleteLater(); // its signal is still on the stack
        } else {
            delete _notifier;
        }
        _notifier = nullptr;
    }
    if (_socket >= 0) {
        ::close(_socket);
        _socket = -1;
    }
    _table.clear();
    _phase = Phase::closed;
    _dumpInterrupted = false;
}

// Starts over on a fresh socket after the kernel dropped events for us: the
// table is read again and compared with what was last reported.
void NetlinkInterfaceWatcher::_reopen() {
    _close();
    _open();
}

void NetlinkInterfaceWatcher::_releaseIfUnused() {
    if (_listeners.empty() && _pendingChecks.empty()) {
        _close();
        // Nothing updates the answer without a socket, so a later check must not be served from
        // it.
        _reported.reset();
    }
}

void NetlinkInterfaceWatcher::_requestDump(uint16_t type) {
    struct {
        nlmsghdr header;
        ifinfomsg body; // large enough for ifaddrmsg too; family AF_UNSPEC asks for every family
    } request{};
    request.header.nlmsg_len = sizeof(request);
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    // A new number for each request lets _handle tell its replies from those to an earlier one.
    request.header.nlmsg_seq = ++_sequence;
    if (type == RTM_GETADDR) {
        // The address request has a shorter body: 16 bytes of header and 8 of ifaddrmsg make 24,
        // against 32 for the link request.
        request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
    }
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    _dumpInterrupted = false;
    if (::sendto(_socket, &request, request.header.nlmsg_len, 0, reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof(kernel)) < 0) {
        throw systemError(errno, "cannot read the interface table");
    }
}

void NetlinkInterfaceWatcher::_readAvailable() {
    const auto self = shared_from_this(); // a listener may drop the last owner
    const QScopedValueRollback reading(_reading, true);
    std::vector<char> buffer(kInitialBufferSize);
    try {
        // Drains the socket, looking at _socket anew on each turn because _reopen replaces it.
        while (_socket >= 0) {
            sockaddr_nl sender{};
            const ssize_t size = receiveDatagram(_socket, buffer, sender);
            if (size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                break;
            }
            if (size < 0 && errno == ENOBUFS) {
                _reopen();
                continue;
            }
            if (size < 0) {
                throw systemError(errno, "cannot read interface changes");
            }
            if (sender.nl_pid != 0) {
                continue; // only the kernel speaks for the interface table
            }
            for (const auto& message : parseRouteMessages(buffer.data(), static_cast<size_t>(size))) {
                _handle(message);
            }
        }
    } catch (...) {
        _fail(std::current_exception());
        return;
    }
    // Runs once the socket is drained, so a burst of events leads to at most one report. It stands
    // outside the try, so an exception from a listener is not taken for a read failure.
    _finishBatch();
}

void NetlinkInterfaceWatcher::_handle(const RouteMessage& message) {
    if (const auto* link = std::get_if<LinkMessage>(&message.body)) {
        _table.apply(*link);
    } else if (const auto* address = std::get_if<AddressMessage>(&message.body)) {
        _table.apply(*address);
    }
    // Listed entries and change events both update the table above, but only replies to the latest
    // request may move the phase on.
    if (message.sequence == _sequence && _phase != Phase::synchronized && _phase != Phase::closed) {
        _handleDumpReply(message);
    }
}

void NetlinkInterfaceWatcher::_handleDumpReply(const RouteMessage& message) {
    // One interrupted message spoils the whole listing; the flag stays set until the next request
    // clears it.
    _dumpInterrupted = _dumpInterrupted || message.interrupted;
    if (const auto* failed = std::get_if<RequestFailed>(&message.body)) {
        throw systemError(failed->error, "the kernel refused to list the interfaces");
    }
    if (!std::holds_alternative<DumpDone>(message.body)) {
        return;
    }
    if (_dumpInterrupted) {
        // The table changed while it was being listed: list it again.
        _table.clear();
        // An interrupted address listing goes back to the links as well, since the whole table was
        // cleared.
        _phase = Phase::dumpingLinks;
        _requestDump(RTM_GETLINK);
    } else if (_phase == Phase::dumpingLinks) {
        _phase = Phase::dumpingAddresses;
        // A netlink socket runs one dump at a time, so the addresses are requested only after the
        // links are done.
        _requestDump(RTM_GETADDR);
    } else {
        _phase = Phase::synchronized;
    }
}

void NetlinkInterfaceWatcher::_finishBatch() {
    // A half-filled table would report interfaces as missing, so nothing is said before both
    // listings are complete.
    if (_phase != Phase::synchronized) {
        return;
    }
    const auto kinds = _table.kinds([this](const QString& name) { return _classifier.classify(name); });
    // The first listing after an opening has nothing to compare with and counts as no change.
    // After _reopen the old answer is still there, so a difference is reported.
    const bool changed = _reported && *_reported != kinds;
    _reported = kinds;
    // The list is taken out first, so a check added by a completed caller does not disturb the
    // loop.
    for (auto& check : std::exchange(_pendingChecks, {})) {
        check.complete(kinds);
    }
    if (changed) {
        const auto listeners = _listeners; // a listener may remove itself or others
        for (const auto& [id, listener] : listeners) {
            // The copy may still name a listener that an earlier callback removed; the lookup in
            // the live map skips it.
            if (_listeners.count(id) != 0 && listener.onChange) {
                listener.onChange(kinds);
            }
        }
    }
    // The pending checks are served now, so a watcher opened for a single check closes here.
    _releaseIfUnused();
}

void NetlinkInterfaceWatcher::_fail(std::exception_ptr error) {
    // Closed before anyone is told, so a callback that asks again opens a fresh socket. Listeners
    // stay registered, but hear nothing more until such a call.
    _close();
    _reported.reset();
    for (auto& check : std::exchange(_pendingChecks, {})) {
        check.completeError(error);
    }
    const auto listeners = _listeners;
    for (const auto& [id, listener] : listeners) {
        if (_listeners.count(id) != 0 && listener.onError) {
            listener.onError(error);
        }
    }
}

} // namespace zib
