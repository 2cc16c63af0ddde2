#pragma once

#include "tools/phone/phone_state.h"
#include "tools/phone/shell_session.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <chrono>
#include <cstdint>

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

} // namespace zibphone
