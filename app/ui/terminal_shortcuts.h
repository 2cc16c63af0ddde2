#pragma once

#include <QKeySequence>
#include <QList>
#include <functional>

class QKeyEvent;
class QWidget;

namespace zib {

// What a key of the terminal window asks for.
enum class TerminalIntent {
    newTerminal,
    toggleSidebar,
    nextSession,
    previousSession,
    openSettings,
    // While the terminal has the focus: Control-A, Control-E and Control-U
    // for the program.
    lineStart,
    lineEnd,
    deleteToLineStart,
};

// The terminal window's keyboard shortcuts. The window's own keys use
// Control+Shift (Control+Shift+T, B, ] and [) and Control+Comma, because the
// plain Control combinations belong to the programs in the terminal; the
// line-editing keys are Control+Shift+Left, Right and Backspace. They are
// QShortcuts: the window's own with Qt::WindowShortcut context on the screen,
// the line-editing ones with Qt::WidgetWithChildrenShortcut context on the
// terminal view, so they act only while it has the focus. Held down, a key
// repeats its intent.
class TerminalShortcuts {
public:
    using Handler = std::function<void(TerminalIntent)>;

    // Installs the window's own shortcuts on screen; handler runs each intent.
    TerminalShortcuts(QWidget& screen, Handler handler);

    // Installs the line-editing shortcuts on view; they go with it.
    void bindLineEditing(QWidget& view) const;

    static QList<QKeySequence> keys(TerminalIntent intent);
    // text followed by the intent's first key: "New Terminal (Ctrl+Shift+T)".
    static QString withKeys(const QString& text, TerminalIntent intent);
    // Whether the key press is one of these shortcuts: a terminal view must
    // leave such a key to them (see terminal_view_factory.h).
    static bool isShortcut(const QKeyEvent& event);

private:
    void install(QWidget& owner, bool lineEditing, Qt::ShortcutContext context) const;

    Handler _handler;
};

} // namespace zib
