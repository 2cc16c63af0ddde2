#pragma once

#include "protocol/window_records.h"
#include "tools/phone/phone_state.h"
#include "tools/phone/shell_session.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace zibphone {

// Presents a pairing code to the server and keeps the host it answers with.
// Returns the process exit status.
QCoro::Task<int> pair(PhoneState& state, QString serverUrl, QString code, QString name);

// Sends a signed "ping" to the paired host through the signaling server and
// waits for its signed "pong", checked against the host key kept at pairing.
QCoro::Task<int> ping(PhoneState& state, QString serverUrl, std::chrono::milliseconds timeout);

// Asks the paired host for a connection, answers its offer, and waits until
// the host's three channels are open and wantedFrames video frames were
// decoded; then says "disconnect" and closes.
QCoro::Task<int> connect(PhoneState& state, QString serverUrl, std::chrono::milliseconds timeout,
                         std::uint64_t wantedFrames);

// Connects to the paired host, prints one line per terminal session (sid,
// title, holder, replay offsets) and disconnects.
QCoro::Task<int> terminals(PhoneState& state, QString serverUrl, std::chrono::milliseconds timeout);

// Runs one host terminal session in this terminal (ShellSession).
QCoro::Task<int> shell(PhoneState& state, QString serverUrl, std::chrono::milliseconds timeout,
                       ShellOptions options);

// The desktop commands. Each connects to the paired host (failing with a
// clear message when it is not paired, cannot be reached or has no display),
// does its work and disconnects.

// Writes the latest decoded picture of the host's screen as PNG, once
// waitFrames video frames were decoded.
QCoro::Task<int> screenshot(PhoneState& state, QString serverUrl, std::chrono::milliseconds timeout, QString file,
                            std::uint64_t waitFrames);
// Sends messages on "input" (see desktop_messages.h) and waits until the host
// has handled them.
QCoro::Task<int> sendInput(PhoneState& state, QString serverUrl, std::chrono::milliseconds timeout,
                           std::vector<nlohmann::json> messages);
// Prints the host's window list: id (with * for the focused window),
// application, title and bounds as fractions of the streamed screen.
QCoro::Task<int> windows(PhoneState& state, QString serverUrl, std::chrono::milliseconds timeout);
// Asks the host to focus a window and reports its answer.
QCoro::Task<int> focus(PhoneState& state, QString serverUrl, std::chrono::milliseconds timeout, QString windowId);
// Asks the host to fit a window to region and waits until its window list
// shows the window there.
QCoro::Task<int> fit(PhoneState& state, QString serverUrl, std::chrono::milliseconds timeout, QString windowId,
                     zib::protocol::WindowBounds region);
// Prints video statistics once a second, and the cursor image's size and hot
// spot whenever they change, for duration or until SIGINT or SIGTERM.
QCoro::Task<int> watch(PhoneState& state, QString serverUrl, std::chrono::milliseconds timeout,
                       std::optional<std::chrono::seconds> duration);

} // namespace zibphone
