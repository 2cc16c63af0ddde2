#pragma once

#include "app/identity/identity_key_exception.h"

#include <QCoro/QCoroTask>
#include <QStringList>
#include <functional>
#include <optional>

namespace zib {

class DeviceStorage;

// The terminal a host without a window talks to about its identity.
struct Console {
    std::function<void(const QString& line)> print;      // standard output
    std::function<void(const QString& line)> printError; // standard error
    std::function<bool()> inputIsTerminal;
    std::function<std::optional<QString>()> readLine; // none at the end of the input

    // The process's own standard streams.
    static Console standard();
};

// The exit status of a host that stopped for its identity, and of a reset
// that was refused, cancelled or failed.
constexpr int kIdentityProblemExitStatus = 1;

// The identity recovery of a host without a window: what a start that could
// not load the identity prints, and the reset command. The texts are the
// recovery screen's.
namespace identity_console {

// What went wrong, and the commands that try again or reset (the reset only
// where the screen would offer it).
QStringList problemReport(const IdentityKeyException& exception, int pairedCount);

// zib-host --reset-identity, with the key store the host uses already given
// to storage: loads the identity, and only when that fails with a problem a
// reset can mend, asks on the terminal with the screen's question and resets
// after "yes" (or "y"). Without a terminal on standard input it refuses
// before touching anything. Yields the exit status: 0 after a reset or when
// there is nothing to reset, kIdentityProblemExitStatus otherwise.
QCoro::Task<int> resetIdentity(DeviceStorage& storage, Console console);

} // namespace identity_console

} // namespace zib
