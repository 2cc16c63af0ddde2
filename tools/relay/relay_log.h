#pragma once

#include <QString>
#include <QStringView>

// The relay's log: one line per event on standard output, in the host's log
// line form (local time, "[" + source + "] ", message). Every part of the
// relay logs through it.
namespace zib::relay {

void relayLog(const QString& message, const QString& source);

// Text that came from a client, made safe for one log line: control
// characters, bidirectional controls and other invisible format characters
// escaped, and the length bounded.
QString printable(QStringView untrusted);

} // namespace zib::relay
