#pragma once

#include <exception>

namespace zib {

// What a desktop service has learned about the native plug-in behind its
// channel. Plug-ins are registered when the host starts (a host without a
// display registers none), so a channel that answered "no implementation"
// once has no plug-in for the life of the process: the service logs that
// first failure as it logs any other, then stops calling and polling the
// channel instead of logging the same line on every call. A plug-in that
// lacks a single method is there; that does not count as missing.
// Held by one service; main thread only.
class PluginPresence {
public:
    bool missing() const { return _missing; }

    // Records what the error of a failed call says about the plug-in. True
    // when the caller should log the failure: any error but a missing
    // plug-in, and a missing plug-in the first time it shows.
    bool shouldLog(const std::exception_ptr& error);

private:
    bool _missing = false;
};

} // namespace zib
