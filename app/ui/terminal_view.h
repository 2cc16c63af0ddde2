#pragma once

#include "app/terminal/terminal_session.h"
#include "app/ui/terminal_font.h"
#include "app/ui/terminal_frame_clock.h"
#include "app/ui/terminal_selection.h"
#include "app/ui/terminal_view_factory.h"
#include "app/ui/terminal_viewport.h"

#include <QElapsedTimer>
#include <QTimer>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

namespace zib {

class TerminalRowPainter;

// The terminal view of the host's window: paints a terminal engine's screen
// (and, scrolled back, its scrollback) in the dark theme at 12 pixels with an
// 8-pixel margin, and drives the program through the engine: keys and
// composed text, paste, the mouse for programs that report it, and the wheel.
// It selects by cell, word and line (one, two and three clicks; with Shift
// also while the program reports the mouse), copies to the clipboard and the
// primary selection, opens links on Control-click, hides the pointer while
// the user types, and tells the engine its grid whenever its size changes.
// Only the rows output damaged are repainted, at most once per display
// frame; the view takes the engine's damage, so an engine has one view at a
// time. Blinking text is drawn steady; the cursor blinks while the view has the
// focus. terminal_view_factory.h gives the contract with the screen that
// holds it. Main thread only.
class TerminalView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kFontSize = 12;
    static constexpr int kMargin = 8;
    // Lines a wheel notch scrolls, or arrow keys it sends.
    static constexpr int kWheelLines = 3;

    using UrlOpener = std::function<void(const QUrl&)>;

    explicit TerminalView(terminal::TerminalEngine& engine, QWidget* parent = nullptr);
    ~TerminalView() override;

    // The view of a session: its engine, repainted as the session's output
    // arrives; the view keeps the session alive while it exists.
    static TerminalView* forSession(const std::shared_ptr<TerminalSession>& session, QWidget* parent);
    // What the host's terminal window makes its views with.
    static TerminalViewFactory factory();

    // The engine's screen changed: what it damaged is repainted on the next
    // frame.
    void screenChanged();
    // Where Control-click sends a link (the desktop's URL opener unless set).
    void setUrlOpener(UrlOpener opener) { _openUrl = std::move(opener); }

    const TerminalFont& terminalFont() const { return _font; }
    // A cell of the view in widget coordinates.
    QRect cellRect(int viewRow, int column, int width = 1) const;
    QString selectedText();
    // Lines the view is scrolled back into the scrollback.
    int scrollOffset() const { return _viewport.scrollOffset(); }

    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;

protected:
    bool event(QEvent* event) override;
    bool focusNextPrevChild(bool next) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    struct HoveredLink {
        std::int64_t line = 0;
        int from = 0;
        int to = 0;
        QUrl url;
    };

    // Takes the engine's damage: the lines it scrolled off (so that the
    // selection and a scrolled-back view keep to their lines) and the rows
    // to repaint. Run on each frame, and before input that works on what
    // the view shows.
    void catchUp();
    int columns() const;
    int rows() const;
    QRect rowsRect(int firstViewRow, int lastViewRow) const;
    // The cell under a widget position, clamped to the grid.
    TerminalPoint pointAt(QPointF position) const;
    void paintCursor(TerminalRowPainter& painter);
    void paintPreedit(QPainter& painter);
    std::optional<int> cursorViewRow() const;
    bool isBlockCursorShown() const;

    // Input
    bool handleClipboardKey(const QKeyEvent& event);
    void afterInput();
    void paste(const QString& text);
    void copySelection(bool primary);
    bool reportsMouse(Qt::KeyboardModifiers modifiers) const;
    terminal::TerminalMouseEncoder::Geometry mouseGeometry() const;
    bool reportMouse(terminal::MouseEventType type, const QMouseEvent& event);
    void press(QMouseEvent* event);
    int countClick(const TerminalPoint& point);

    // Pointer and links
    void updateHover(QPointF position, Qt::KeyboardModifiers modifiers);
    void updatePointerShape();
    void showPointer();

    // Cursor blink
    void syncBlink();
    void restartBlink();

    terminal::TerminalEngine& _engine;
    std::shared_ptr<TerminalSession> _session;
    TerminalSession::Output::Subscription _output;
    TerminalFont _font{kFontSize};
    TerminalViewport _viewport;
    TerminalSelection _selection;
    TerminalFrameClock _frameClock;
    bool _showingAlternate = false;

    QTimer _blinkTimer;
    bool _blinkOn = true;
    QString _preedit;

    bool _selecting = false;
    bool _reporting = false;
    int _clicks = 0;
    TerminalPoint _lastClick;
    QElapsedTimer _sinceLastClick;
    int _wheelRemainder = 0;

    std::optional<HoveredLink> _hoveredLink;
    QPointF _pointer;
    bool _pointerHidden = false;
    UrlOpener _openUrl;
};

} // namespace zib
