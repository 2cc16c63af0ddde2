#include "app/ui/terminal_shortcuts.h"

#include <QKeyEvent>
#include <QShortcut>
#include <QWidget>

namespace zib {

namespace {

constexpr auto kControlShift = Qt::CTRL | Qt::SHIFT;

struct Binding {
    TerminalIntent intent;
    QList<QKeySequence> keys;
    bool lineEditing;
};

// A key layout reports "Control+Shift+]" as "]" or as "}" with Shift, so the
// next and previous intents take both.
const QList<Binding>& bindings() {
    static const QList<Binding> table{
        {TerminalIntent::newTerminal, {kControlShift | Qt::Key_T}, false},
        {TerminalIntent::toggleSidebar, {kControlShift | Qt::Key_B}, false},
        {TerminalIntent::nextSession,
         {kControlShift | Qt::Key_BracketRight, kControlShift | Qt::Key_BraceRight},
         false},
        {TerminalIntent::previousSession,
         {kControlShift | Qt::Key_BracketLeft, kControlShift | Qt::Key_BraceLeft},
         false},
        {TerminalIntent::openSettings, {Qt::CTRL | Qt::Key_Comma}, false},
        {TerminalIntent::lineStart, {kControlShift | Qt::Key_Left}, true},
        {TerminalIntent::lineEnd, {kControlShift | Qt::Key_Right}, true},
        {TerminalIntent::deleteToLineStart, {kControlShift | Qt::Key_Backspace}, true},
    };
    return table;
}

} // namespace

TerminalShortcuts::TerminalShortcuts(QWidget& screen, Handler handler)
    : _handler(std::move(handler)) {
    install(screen, false, Qt::WindowShortcut);
}

void TerminalShortcuts::bindLineEditing(QWidget& view) const {
    install(view, true, Qt::WidgetWithChildrenShortcut);
}

void TerminalShortcuts::install(QWidget& owner, bool lineEditing, Qt::ShortcutContext context) const {
    for (const Binding& binding : bindings()) {
        if (binding.lineEditing != lineEditing) {
            continue;
        }
        auto* shortcut = new QShortcut(&owner);
        shortcut->setKeys(binding.keys);
        shortcut->setContext(context);
        shortcut->setAutoRepeat(true);
        const auto run = [handler = _handler, intent = binding.intent] { handler(intent); };
        QObject::connect(shortcut, &QShortcut::activated, &owner, run);
        // Both keys of one intent may match the same press; Qt calls that
        // ambiguous, but they mean the same.
        QObject::connect(shortcut, &QShortcut::activatedAmbiguously, &owner, run);
    }
}

QList<QKeySequence> TerminalShortcuts::keys(TerminalIntent intent) {
    for (const Binding& binding : bindings()) {
        if (binding.intent == intent) {
            return binding.keys;
        }
    }
    return {};
}

QString TerminalShortcuts::withKeys(const QString& text, TerminalIntent intent) {
    return QStringLiteral("%1 (%2)").arg(text,
                                         keys(intent).constFirst().toString(QKeySequence::PortableText));
}

bool TerminalShortcuts::isShortcut(const QKeyEvent& event) {
    const QKeySequence pressed(event.keyCombination().toCombined() & ~Qt::KeypadModifier);
    for (const Binding& binding : bindings()) {
        if (binding.keys.contains(pressed)) {
            return true;
        }
    }
    return false;
}

} // namespace zib
