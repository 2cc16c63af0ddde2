#pragma once

#include "async/future.h"

#include <QString>
#include <functional>
#include <map>
#include <memory>

namespace zib {

// Runs the handling of each phone's desktop input and window messages one
// after the other, in the order they arrived, while different phones proceed
// independently. A message whose session was replaced before its turn came is
// skipped. Owned by the session manager; main thread only.
class ClientInputQueue {
public:
    // The input service's handling of the message.
    using ProcessInput = std::function<Future<void>()>;
    // The window manager service's handling; true when it took the message.
    using ProcessWindow = std::function<Future<bool>()>;
    // False once the message's session is no longer the phone's current one
    // or the manager shut down.
    using IsCurrent = std::function<bool()>;

    ClientInputQueue();

    // Queues one message of deviceId behind that phone's earlier ones. The
    // result completes when this message has been handled and fails when its
    // handling failed; the messages behind it run either way.
    Future<void> dispatch(const QString& deviceId, ProcessInput processInput, ProcessWindow processWindow,
                          IsCurrent isCurrent);

    // How many phones have messages queued or running.
    std::size_t pendingDevices() const { return _tails->size(); }

private:
    using Tails = std::map<QString, Future<void>>;

    // Running handlers hold it weakly: one that finishes after the queue is
    // gone has no entry left to clear.
    std::shared_ptr<Tails> _tails;
};

} // namespace zib
