#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

// The XDG autostart entry that starts zib-host when the user logs in: its
// text, its Exec value (the program line, which the packaging's autostart
// template writes the same way) and how an entry found on disk is read back.
// Pure functions; the launch-at-login plug-in does the file work.
namespace zib::native {

// The file name of the entry inside $XDG_CONFIG_HOME/autostart.
inline const QString kAutostartEntryName = QStringLiteral("zib-host.desktop");

// The Exec value that runs programPath with no arguments, as the desktop
// entry format asks: the path as it is unless it holds a reserved character
// (space, quotes, backslash, shell metacharacters), else in double quotes
// with '"', '`', '$' and '\' escaped by a backslash; '%' doubled (it starts a
// field code); then every backslash doubled (the escaping of all string
// values, which readers undo first). nullopt for a path that is not absolute
// or holds a control character: desktops do not read those back alike.
std::optional<QString> autostartProgramLine(const QString& programPath);

// The whole entry, UTF-8, for a program line from autostartProgramLine.
QByteArray autostartEntryText(const QString& programLine);

// Whether text is an entry that starts programLine (its "Desktop Entry"
// group's Exec value is exactly that line) and that the desktop has not been
// told to skip (Hidden=true, X-GNOME-Autostart-enabled=false).
bool isEnabledEntryFor(const QByteArray& text, const QString& programLine);

} // namespace zib::native
