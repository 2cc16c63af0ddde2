#pragma once

#include <QWidget>
#include <functional>
#include <memory>

namespace zib {

class TerminalSession;

// Makes the terminal view of one session, a child of parent, for the host
// terminal view, which owns it from then on and deletes it when another
// session becomes active or the session ends.
//
// What the screen relies on, and what the view has to honour:
// - The view draws and drives session->controller(): it paints the screen
//   with the dark colour theme at font size 12 with 8 pixels of inner margin,
//   sends keys and pasted text through the engine, hides the pointer while the
//   user types, opens links on Control-click, selects by cell, word and line,
//   and reports its grid with controller().resize(columns, rows) whenever its
//   size changes (that is how a new session learns the grid of the active
//   view).
// - Focus: the view accepts the focus (Qt::StrongFocus) and the screen gives
//   it with setFocus(); it never takes the focus on its own.
// - While a phone holds the session the screen disables the view
//   (setEnabled(false)) and covers it; the view keeps painting the session.
// - Shortcuts: the screen's keys are QShortcuts (terminal_shortcuts.h). Qt
//   offers every key press to the shortcuts before the focused widget's
//   keyPressEvent, unless that widget accepts the QEvent::ShortcutOverride
//   that precedes it. The view may accept ShortcutOverride for the keys it
//   wants to keep from other shortcuts (Control combinations), but must
//   ignore it when TerminalShortcuts::isShortcut(event) is true.
// - The screen watches the view's own mouse presses through an event filter
//   (a press acknowledges the session's waiting notice); the view sees the
//   events as usual.
using TerminalViewFactory =
    std::function<QWidget*(const std::shared_ptr<TerminalSession>& session, QWidget* parent)>;

} // namespace zib
