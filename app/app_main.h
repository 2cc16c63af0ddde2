#pragma once

#include "app/services/remote_session_manager.h"

#include <QCoro/QCoroTask>
#include <memory>

namespace zib {

// The entry point of the application logic, run by the executable once its Qt
// application object exists: starts the log, builds the session manager (kept
// in manager for the life of the process) and initialises it. An identity the
// user has to deal with is reported on the console; the host keeps running.
QCoro::Task<void> appMain(std::unique_ptr<RemoteSessionManager>& manager);

} // namespace zib
