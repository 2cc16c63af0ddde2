#pragma once

#include <functional>

// The application logic runs on the Qt main thread. These helpers let code on
// any thread hand work to it.
namespace zib {

// True when called on the thread of the QCoreApplication instance.
bool isMainThread();

// Runs fn on the main thread on a later turn of the event loop, in the order of
// the calls. Safe from any thread; requires a QCoreApplication.
void postToMainThread(std::function<void()> fn);

} // namespace zib
