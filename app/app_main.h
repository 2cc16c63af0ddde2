#pragma once

#include "app/identity_recovery_console.h"
#include "app/session/remote_session_manager.h"
#include "app/signaling/headless_pairing.h"
#include "app/signaling/pairing_service.h"
#include "app/ui/identity_recovery_app.h"
#include "app/ui/zib_host_app.h"

#include <QCoro/QCoroTask>
#include <memory>

namespace zib {

struct AppOptions {
    bool headless = false;      // no window: pairing runs unattended on the console
    bool pairRequested = false; // pair another phone even when phones are paired
    QWidget* window = nullptr;  // the main window's content area; none when headless
};

// What the application logic keeps for the life of the process.
struct HostRuntime {
    std::unique_ptr<RemoteSessionManager> manager;
    std::unique_ptr<PairingService> pairing;
    std::unique_ptr<HeadlessPairing> headlessPairing;
    std::unique_ptr<ZIBHostApp> app;               // the user interface, when there is a window
    std::unique_ptr<IdentityRecoveryApp> recovery; // instead of it, when the identity could not be loaded

    // Ends the user interface; the manager is shut down after it.
    void closeUserInterface() {
        recovery.reset();
        app.reset();
    }
};

// The entry point of the application logic, run by the executable once its Qt
// application object exists: starts the log, builds and initialises the
// session manager, and on a headless host without a paired phone (or when
// asked) pairs one on the console; with a window, starts the user interface
// in it. When the identity cannot be loaded, a window shows the identity
// recovery screen instead; a host without one prints the problem and the
// commands that try again or reset, and ends with kIdentityProblemExitStatus.
QCoro::Task<void> appMain(HostRuntime& runtime, AppOptions options);

// The entry point of zib-host --reset-identity: starts the log, gives the
// storage the key store this host uses (withoutDisplay as for appMain) and
// runs the console's reset. Yields the exit status.
QCoro::Task<int> resetIdentityMain(bool withoutDisplay, Console console);

} // namespace zib
