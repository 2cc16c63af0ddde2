#pragma once

#include <QPointer>
#include <QWidget>
#include <optional>

class QLabel;
class QPushButton;

namespace zib {

class HolderOverlay;

// The terminal side of the window, black: the active session's terminal view
// filling it, covered by the holder overlay while a phone holds the session
// (the view then takes no input: it is disabled), or, without a session,
// "No terminal sessions" and a "New Terminal" button. Owned by the host
// terminal view, which decides what it shows.
class TerminalPane : public QWidget {
    Q_OBJECT
public:
    explicit TerminalPane(QWidget* parent = nullptr);

    // Shows view (the pane owns it from now on), or the empty state for
    // none; the previous view is deleted once control returns to the event
    // loop, since it may be the one handling the current event.
    void setView(QWidget* view);
    QWidget* view() const { return _view; }
    // Covers the view with "In use on " + label, or uncovers it for none.
    void setHolderLabel(const std::optional<QString>& label);
    HolderOverlay* overlay() const { return _overlay; }
    QPushButton* newTerminalButton() const { return _newTerminal; }

signals:
    void newSessionRequested();
    void takeControlRequested();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QPointer<QWidget> _view;
    HolderOverlay* _overlay;
    QLabel* _empty;
    QPushButton* _newTerminal;
};

} // namespace zib
