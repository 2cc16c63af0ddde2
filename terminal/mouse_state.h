#pragma once

#include "protocol/terminal_mouse_state.h"

#include <cstdint>
#include <stdexcept>

namespace zib::terminal {

class TerminalEngine;

// Raised when the engine's mouse encoder answers the encoding probe with a
// report of no known form.
class TerminalMouseProbeError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// The engine's mouse modes at an output offset: the private mode flags it has
// set, and the effective tracking and encoding found by probing a private mouse
// encoder with the engine's settings. Called by the terminal bridge when a
// phone attaches. Raises TerminalMouseStateError or TerminalMouseProbeError.
protocol::TerminalMouseState captureTerminalMouseState(const TerminalEngine& terminal, std::int64_t offset);

} // namespace zib::terminal
