#pragma once

#include "app/session/remote_session_manager.h"
#include "app/signaling/headless_pairing.h"
#include "app/signaling/pairing_service.h"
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
    std::unique_ptr<ZIBHostApp> app; // the user interface, when there is a window
};

// The entry point of the application logic, run by the executable once its Qt
// application object exists: starts the log, builds and initialises the
// session manager, and on a headless host without a paired phone (or when
// asked) pairs one on the console; with a window, starts the user interface
// in it. An identity the user has to deal with is
// reported on the console; the host keeps running.
QCoro::Task<void> appMain(HostRuntime& runtime, AppOptions options);

} // namespace zib
