#pragma once

#include <QCoro/QCoroTask>

namespace zib {

// The entry point of the application logic, run by the executable once its Qt
// application object exists: starts the log and announces the start.
QCoro::Task<void> appMain();

} // namespace zib
