#pragma once

#include <QString>
#include <exception>

namespace zib {

// How the desktop services log a failed channel call: a platform error by its
// message, any other error by its text.
QString channelFailureText(const std::exception_ptr& error);

} // namespace zib
